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
  set_property(GLOBAL PROPERTY DRIVER_AREA_DEPS_${name} ${A_DEPS})
endfunction()

# The areas the given ones need, themselves included, lowest first. A target
# linked to an OBJECT library gets its objects only when linked to it
# directly, so a program needs every area of this list linked by name.
function(driver_area_closure out)
  set(todo ${ARGN})
  set(seen "")
  while(todo)
    list(POP_FRONT todo a)
    if(a IN_LIST seen OR NOT a IN_LIST DRIVER_AREAS)
      continue()
    endif()
    list(APPEND seen ${a})
    get_property(deps GLOBAL PROPERTY DRIVER_AREA_DEPS_${a})
    list(APPEND todo ${deps})
  endwhile()
  set(closure "")
  foreach(a IN LISTS DRIVER_AREAS)
    if(a AND a IN_LIST seen)
      list(APPEND closure ${a})
    endif()
  endforeach()
  set(${out} ${closure} PARENT_SCOPE)
endfunction()

# Links the named areas and all they need into target; with no area named,
# every area. Areas are OBJECT libraries, so every object file is linked and
# the static registration objects of algorithms, filters and help topics are
# kept.
function(driver_link_areas target)
  if(ARGN)
    driver_area_closure(areas ${ARGN})
  else()
    set(areas ${DRIVER_AREAS})
  endif()
  foreach(a IN LISTS areas)
    if(a)
      target_link_libraries(${target} PRIVATE ${a})
    endif()
  endforeach()
endfunction()
