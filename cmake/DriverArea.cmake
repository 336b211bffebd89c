# One library per source area, built from every .cpp file in its folder
# (sub-folders excluded). An area without sources is an INTERFACE target, so
# areas can be declared before their first file lands.
#
# Kernel files carry their instruction set in their name and only they get the
# matching compiler flags: *Sse41.cpp, *Sse42.cpp, *Avx.cpp, *Avx2.cpp,
# *Pclmul.cpp.
set(DRIVER_AREAS "" CACHE INTERNAL "")

function(driver_kernel_flags)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "Sse41\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-msse4.1;-ffp-contract=off")
    elseif(src MATCHES "Sse42\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-msse4.2;-ffp-contract=off")
    elseif(src MATCHES "Avx\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx;-ffp-contract=off")
    elseif(src MATCHES "Avx2\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx2;-ffp-contract=off")
    elseif(src MATCHES "Pclmul\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-msse4.1;-mpclmul")
    endif()
  endforeach()
endfunction()

function(driver_area name)
  cmake_parse_arguments(A "" "DIR" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${A_DIR}/*.cpp)
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(srcs)
    add_library(${name} OBJECT ${srcs})
    driver_kernel_flags(${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  set(DRIVER_AREAS "${DRIVER_AREAS};${name}" CACHE INTERNAL "")
endfunction()

# Links every area into target. Areas are OBJECT libraries, so every object
# file is linked and the static registration objects of algorithms, filters
# and help topics are kept.
function(driver_link_areas target)
  foreach(a IN LISTS DRIVER_AREAS)
    if(a)
      target_link_libraries(${target} PRIVATE ${a})
    endif()
  endforeach()
endfunction()
