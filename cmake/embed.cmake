# Turns a text file into a C++ source that defines one std::string_view constant.
# Called in script mode: cmake -DIN=... -DOUT=... -DNAME=... -P embed.cmake
file(READ "${IN}" content)
string(FIND "${content}" ")~~~\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw-string delimiter")
endif()
get_filename_component(origin "${IN}" NAME)
file(WRITE "${OUT}.tmp"
  "// Generated from ${origin}; do not edit.\n"
  "#include <string_view>\n"
  "namespace acesso::embedded {\n"
  "extern const std::string_view ${NAME};\n"
  "const std::string_view ${NAME} = R\"~~~(${content})~~~\";\n"
  "}  // namespace acesso::embedded\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
