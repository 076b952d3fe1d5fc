# tovu_embed_files(<target> <namespace> NAMES <sym>... FILES <path>...)
# Puts each file's bytes into the binary (assembler .incbin) and exposes them as
# `extern const std::string_view <namespace>::<sym>`, so resources cannot go missing at run time.
function(tovu_embed_files target ns)
  cmake_parse_arguments(EMB "" "" "NAMES;FILES" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp")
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
    set(sym "tovu_embed_${target}_${name}")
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
