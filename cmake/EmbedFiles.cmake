# tovu_embed_files(<target> <namespace> NAMES <sym>... FILES <path>... [OUTPUT_NAME <name>])
# Puts each file's bytes into the binary (assembler .incbin) and exposes them as
# `extern const std::string_view <namespace>::<sym>`, so resources cannot go missing at run time.
# OUTPUT_NAME (default: the target's name) tells several calls for one target apart.
function(tovu_embed_files target ns)
  cmake_parse_arguments(EMB "" "OUTPUT_NAME" "NAMES;FILES" ${ARGN})
  if(NOT EMB_OUTPUT_NAME)
    set(EMB_OUTPUT_NAME ${target})
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${EMB_OUTPUT_NAME}_embedded.cpp")
  set(src "#include <string_view>\n")
  set(decl "")
  # PE objects have no .rodata and no .previous: a read-only data section, then back to code.
  if(WIN32)
    set(open_section ".section .rdata,\\\"dr\\\"")
    set(close_section ".text")
  else()
    set(open_section ".section .rodata")
    set(close_section ".previous")
  endif()
  foreach(name file IN ZIP_LISTS EMB_NAMES EMB_FILES)
    get_filename_component(abs "${file}" ABSOLUTE)
    set(sym "tovu_embed_${EMB_OUTPUT_NAME}_${name}")
    string(MAKE_C_IDENTIFIER "${sym}" sym)
    string(APPEND src
      "__asm__(\"${open_section}\\n.balign 16\\n.global ${sym}_begin\\n${sym}_begin:\\n"
      ".incbin \\\"${abs}\\\"\\n.global ${sym}_end\\n${sym}_end:\\n.byte 0\\n${close_section}\\n\");\n"
      "extern \"C\" const char ${sym}_begin[];\nextern \"C\" const char ${sym}_end[];\n")
    string(APPEND decl
      "extern const std::string_view ${name};\nconst std::string_view ${name}{${sym}_begin, static_cast<std::size_t>(${sym}_end - ${sym}_begin)};\n")
    list(APPEND deps "${abs}")
  endforeach()
  string(APPEND src "namespace ${ns} {\n${decl}}\n")
  file(GENERATE OUTPUT "${out}" CONTENT "${src}")
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${deps}" GENERATED TRUE)
  target_sources(${target} PRIVATE "${out}")
endfunction()

# tovu_embed_table(<target> FUNCTION <qualified name> TYPE <entry type> HEADER <header>
#                  BASE <directory> FILES <relative path>...)
# Embeds each file under BASE and defines `std::span<const TYPE> FUNCTION()`, whose entries are
# {relative path, bytes} in the order given. HEADER declares the function and the type, an aggregate
# of two std::string_view.
function(tovu_embed_table target)
  cmake_parse_arguments(TAB "" "FUNCTION;TYPE;HEADER;BASE" "FILES" ${ARGN})
  string(MAKE_C_IDENTIFIER "${TAB_FUNCTION}" id)
  set(names "")
  set(paths "")
  set(externs "")
  set(rows "")
  foreach(rel IN LISTS TAB_FILES)
    string(MAKE_C_IDENTIFIER "${rel}" sym)
    list(APPEND names ${sym})
    list(APPEND paths ${TAB_BASE}/${rel})
    string(APPEND externs "extern const std::string_view ${sym};\n")
    string(APPEND rows "    {\"${rel}\", tovu_embedded_${id}::${sym}},\n")
  endforeach()
  tovu_embed_files(${target} tovu_embedded_${id} NAMES ${names} FILES ${paths} OUTPUT_NAME ${id})
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${id}_table.cpp CONTENT
"#include <span>
#include <string_view>
#include \"${TAB_HEADER}\"
namespace tovu_embedded_${id} {
${externs}}
std::span<const ${TAB_TYPE}> ${TAB_FUNCTION}() {
  static const ${TAB_TYPE} table[] = {
${rows}    {{}, {}}};
  return {table, sizeof(table) / sizeof(table[0]) - 1};
}
")
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${id}_table.cpp)
endfunction()
