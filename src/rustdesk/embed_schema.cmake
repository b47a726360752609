# Writes OUT: the descriptor set IN (protoc --descriptor_set_out) as a C++ byte table.
# Run at build time: cmake -DIN=... -DOUT=... -P embed_schema.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp" "// Generated from the .proto files; do not edit.\n#include <cstdint>\n#include <span>\n\nnamespace tessery::rustdesk::wire {\nnamespace {\nconst std::uint8_t kSchema[${size}] = {${bytes}};\n}  // namespace\n\nstd::span<const std::uint8_t> schema_bytes() { return kSchema; }\n\n}  // namespace tessery::rustdesk::wire\n")
file(RENAME "${OUT}.tmp" "${OUT}")
