# Writes the C++ table of one .ts file's "Core" context, for velumo-cli,
# which has no Qt: cmake -DTS=velumo_en.ts -DOUT=table.cpp -P core_table.cmake
file(READ ${TS} ts)
# Lists split at ';': keep the texts' own apart.
string(REPLACE ";" "@semicolon@" ts "${ts}")
string(FIND "${ts}" "<name>Core</name>" start)
if(start LESS 0)
  message(FATAL_ERROR "${TS} has no Core context")
endif()
string(SUBSTRING "${ts}" ${start} -1 ts)
string(FIND "${ts}" "</context>" end)
string(SUBSTRING "${ts}" 0 ${end} ts)
string(REPLACE "</message>" ";" messages "${ts}")

function(unescaped text out)
  foreach(pair "&lt\\;|<" "&gt\\;|>" "&quot\\;|\"" "&apos\\;|'" "&amp\\;|&")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    string(REPLACE "${from}" "${to}" text "${text}")
  endforeach()
  string(REPLACE "@semicolon@" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(rows "")
foreach(m IN LISTS messages)
  if(NOT m MATCHES "<source>([^<]*)</source>")
    continue()
  endif()
  unescaped("${CMAKE_MATCH_1}" source)
  set(translation "")
  if(m MATCHES "<translation>([^<]*)</translation>")
    unescaped("${CMAKE_MATCH_1}" translation)
  endif()
  string(APPEND rows "    {R\"ts(${source})ts\", R\"ts(${translation})ts\"},\n")
endforeach()

file(WRITE ${OUT}.new "// Made from ${TS} at build time; do not edit.
#include \"cli/english_core_texts.h\"

namespace velumo {

std::span<const CoreTextTranslation> englishCoreTexts() {
    static const CoreTextTranslation table[] = {
${rows}    };
    return table;
}

}  // namespace velumo
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
