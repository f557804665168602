# cmake -DDIR=<folder> -DOUT=<file.cpp> -P embed.cmake
# Every file of the folder as a C++ table: path, content type, bytes.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(n 0)
foreach(f IN LISTS files)
  file(READ ${DIR}/${f} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  get_filename_component(ext ${f} LAST_EXT)
  string(TOLOWER "${ext}" ext)
  set(type "application/octet-stream")
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".json" OR ext STREQUAL ".map")
    set(type "application/json")
  elseif(ext STREQUAL ".woff2")
    set(type "font/woff2")
  elseif(ext STREQUAL ".ico")
    set(type "image/x-icon")
  elseif(ext STREQUAL ".txt")
    set(type "text/plain; charset=utf-8")
  endif()
  # A trailing zero keeps empty files legal C++; the size leaves it out.
  string(APPEND arrays "const unsigned char a${n}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"${f}\", \"${type}\", {reinterpret_cast<const char*>(a${n}), ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
set(text "// Made by cmake/embed.cmake from the built web UI; not edited by hand.
#include \"webui/assets.h\"

namespace fwk::webui {
namespace {
${arrays}
const Asset kAssets[] = {
${entries}    {\"\", \"\", {}},
};
}  // namespace

const Asset* FindAsset(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = \"index.html\";
  for (const Asset& a : kAssets) {
    if (!a.path.empty() && a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace fwk::webui
")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
