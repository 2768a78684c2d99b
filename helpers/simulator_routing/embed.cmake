# Writes the helper library's bytes as a C++ array: file(READ ... HEX), no extra tool.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from the built simulator routing helper.\n"
  "#include \"tamberlow/capture_devices/simulator_helper.hpp\"\n\n"
  "namespace tamberlow::capture_devices {\nnamespace {\n"
  "const std::uint8_t kBytes[${size}] = {\n${bytes}\n};\n}  // namespace\n\n"
  "std::span<const std::uint8_t> simulator_helper_library() { return kBytes; }\n\n"
  "}  // namespace tamberlow::capture_devices\n")
