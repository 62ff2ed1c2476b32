# Writes OUTPUT, a C++ source that carries every file below ROOT/DIR inside
# the executable (by the assembler's .incbin) and names each file by its path
# relative to ROOT in consoleFiles().
# Each file's digest stands in the source, so a changed file changes the
# source too and no compiler cache can hand back the old object.
file(GLOB_RECURSE files RELATIVE ${ROOT} LIST_DIRECTORIES false ${ROOT}/${DIR}/*)
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "embed-files: nothing to embed below ${ROOT}/${DIR}")
endif()
set(assembly "")
set(entries "")
set(table "")
set(index 0)
foreach(name ${files})
  file(SHA256 ${ROOT}/${name} digest)
  file(SIZE ${ROOT}/${name} size)
  set(symbol "brevant_console_file_${index}")
  string(APPEND assembly "    \".globl ${symbol}\\n.balign 16\\n${symbol}:\\n.incbin \\\"${ROOT}/${name}\\\"\\n\" // sha256 ${digest}\n")
  string(APPEND entries "extern \"C\" const char ${symbol}[];\n")
  string(APPEND table "        {\"${name}\", std::string_view(${symbol}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated at build time from ${DIR}; do not edit.
#include \"cmd/brevant/console_files.h\"

asm(\".section .rodata\\n\"
${assembly}    \".previous\\n\");

${entries}
namespace brevant {

const lib::http::FileSet& consoleFiles() {
    static const lib::http::FileSet files({
${table}    });
    return files;
}

}  // namespace brevant
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
