# Writes OUT, a C++ file holding each of FILES (paths relative to DIR) as bytes, with the table
# find_asset() serves from. Run at build time: cmake -DDIR=... -DOUT=... -DFILES="a;b" -P embed.cmake
string(REPLACE "|" ";" FILES "${FILES}")
set(body "// Made by peers/console/embed.cmake from the files beside it; do not edit.\n#include \"assets.h\"\n\n#include <cstring>\n\nnamespace console {\nnamespace {\n")
set(table "")
set(index 0)
foreach(f IN LISTS FILES)
  file(READ "${DIR}/${f}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char file${index}[] = {\n${bytes}0};\n")
  get_filename_component(ext "${f}" EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  else()
    set(type "application/json")
  endif()
  get_filename_component(name "${f}" NAME)
  string(APPEND table "    {\"/${name}\", \"${type}\", {reinterpret_cast<const char *>(file${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "const Asset assets[] = {\n${table}};\n}  // namespace\n\n"
  "const Asset *find_asset(std::string_view path) {\n"
  "    if (path == \"/\") path = \"/index.html\";\n"
  "    for (const Asset &a : assets)\n"
  "        if (path == a.path) return &a;\n"
  "    return nullptr;\n}\n\n"
  "std::string_view openapi_document() { return find_asset(\"/openapi.json\")->body; }\n\n"
  "}  // namespace console\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
