# Writes OUTPUT, a C++ source that carries every file below ROOT/DIR inside
# the executable (by the assembler's .incbin) and names each file by its path
# relative to ROOT in consoleFiles().
# Files whose extension is one of COMPRESS (comma-separated) also get a copy
# compressed by GZIP at its highest level, written below GZIP_DIR and named
# the same in consoleGzipFiles(), for callers that accept the gzip coding.
# Each file's digest stands in the source, so a changed file changes the
# source too and no compiler cache can hand back the old object.
file(GLOB_RECURSE files RELATIVE ${ROOT} LIST_DIRECTORIES false ${ROOT}/${DIR}/*)
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "embed-files: nothing to embed below ${ROOT}/${DIR}")
endif()
file(REMOVE_RECURSE ${GZIP_DIR})
set(assembly "")
set(entries "")
set(table "")
set(gzip_table "")
string(REPLACE "," ";" compressed_extensions "${COMPRESS}")
set(index 0)

# Appends the file at `path` to the assembly, and its entry, named `name`,
# to the table variable `table_var`.
function(embed path name table_var)
  file(SIZE ${path} size)
  set(symbol "brevant_console_file_${index}")
  string(APPEND assembly "    \".globl ${symbol}\\n.balign 16\\n${symbol}:\\n.incbin \\\"${path}\\\"\\n\"\n")
  string(APPEND entries "extern \"C\" const char ${symbol}[];\n")
  string(APPEND ${table_var} "        {\"${name}\", std::string_view(${symbol}, ${size})},\n")
  math(EXPR next "${index} + 1")
  set(index ${next} PARENT_SCOPE)
  set(assembly "${assembly}" PARENT_SCOPE)
  set(entries "${entries}" PARENT_SCOPE)
  set(${table_var} "${${table_var}}" PARENT_SCOPE)
endfunction()

foreach(name ${files})
  file(SHA256 ${ROOT}/${name} digest)
  string(APPEND assembly "    // ${name}: sha256 ${digest}\n")
  embed(${ROOT}/${name} ${name} table)
  get_filename_component(extension ${name} LAST_EXT)
  list(FIND compressed_extensions "${extension}" compressed_index)
  if(compressed_index GREATER -1)
    # -n leaves out the name and time, so equal files compress to equal bytes.
    set(compressed ${GZIP_DIR}/${name}.gz)
    get_filename_component(compressed_dir ${compressed} DIRECTORY)
    file(MAKE_DIRECTORY ${compressed_dir})
    execute_process(COMMAND ${GZIP} -9 -n -c ${ROOT}/${name} OUTPUT_FILE ${compressed} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "embed-files: ${GZIP} failed on ${name}")
    endif()
    embed(${compressed} ${name} gzip_table)
  endif()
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

const lib::http::FileSet& consoleGzipFiles() {
    static const lib::http::FileSet files({
${gzip_table}    });
    return files;
}

}  // namespace brevant
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
