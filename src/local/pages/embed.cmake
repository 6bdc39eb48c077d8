# Writes a C++ source that holds page templates as byte arrays, so the program
# carries its built-in pages without reading files at run time.
#
#   cmake -DOUT=<file.cpp> -DNAMESPACE=<ns> -DPAGES="NAME=path|NAME=path" -P embed.cmake
#
# Each NAME becomes `extern const std::string_view NAME` in NAMESPACE.
cmake_minimum_required(VERSION 3.25)

if(NOT OUT OR NOT NAMESPACE OR NOT PAGES)
  message(FATAL_ERROR "embed.cmake needs OUT, NAMESPACE and PAGES")
endif()

set(code "// Generated from the page templates by embed.cmake; edit the .html files instead.\n")
string(APPEND code "#include <string_view>\n\nnamespace ${NAMESPACE} {\nnamespace {\n")
set(views "")
# "|" separates entries: a ";" would split the argument on its way through add_custom_command.
string(REPLACE "|" ";" entries "${PAGES}")
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # Two hex digits per byte; 16 bytes a line keeps the file readable in a diff.
  # Character literals, not integers: 0xe2 would narrow into a signed char.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REPEAT "'[^']*'," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n  " bytes "${bytes}")
  # One trailing zero so the array is never empty.
  string(APPEND code "const char ${name}_bytes[] = {\n  ${bytes}'\\0'\n};\n")
  string(APPEND views "extern const std::string_view ${name};\n")
  string(APPEND views "constinit const std::string_view ${name}(${name}_bytes, ${size});\n")
endforeach()
string(APPEND code "}  // namespace\n\n${views}\n}  // namespace ${NAMESPACE}\n")

file(WRITE "${OUT}" "${code}")
