# Writes the bytes of INPUT as a C++ array named NAME (with NAME_SIZE) into OUTPUT:
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=SYMBOL -P embed_bytes.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp "// Generated from ${INPUT}.\n#include <cstddef>\nextern const unsigned char ${NAME}[] = {\n${bytes}};\nextern const size_t ${NAME}_SIZE = ${size};\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
