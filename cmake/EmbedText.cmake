# Script mode: writes OUT, a C++ source that defines the char array NAME holding the text of IN.
file(READ ${IN} _text)
set(_delimiter "velmora_text")
string(FIND "${_text}" ")${_delimiter}\"" _clash)
if(NOT _clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's delimiter")
endif()
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\nextern const char ${NAME}[];\nconst char ${NAME}[] = R\"${_delimiter}(${_text})${_delimiter}\";\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
