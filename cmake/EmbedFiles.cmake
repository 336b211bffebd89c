# cmake -DOUT=file.cpp -DNAMES="a;b" -DFILES="x.der;y.der" -P EmbedFiles.cmake
# Writes a source defining, for each file, `const unsigned char NAME[]` and
# `const unsigned long NAME_size` with the file's bytes.
set(text "// Generated from the files it embeds; do not edit.\n")
list(LENGTH NAMES count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET NAMES ${i} name)
  list(GET FILES ${i} file)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND text "extern const unsigned char ${name}[] = {${bytes}};\n")
  string(APPEND text "extern const unsigned long ${name}_size = ${size};\n")
endforeach()
file(WRITE ${OUT}.new "${text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.new ${OUT})
