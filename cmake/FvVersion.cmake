# Version information of a deliverable (read with GetFileVersionInfoW).
#
# fv_set_version(<target> "<FileVersion>" [LANGUAGE <hex>] [CODEPAGE <hex>]
#                [STRINGS <Key>=<Value>...])
#   Stores the FileVersion text (for example "5, 1, 13, 3160") and any
#   further strings in an ELF note of <target> (a program or a shared
#   library), readable from the file without loading it. Language 0409 and
#   code page 04b0 unless given.
function(fv_set_version target file_version)
  cmake_parse_arguments(V "" "LANGUAGE;CODEPAGE" "STRINGS" ${ARGN})
  if(NOT V_LANGUAGE)
    set(V_LANGUAGE 0409)
  endif()
  if(NOT V_CODEPAGE)
    set(V_CODEPAGE 04b0)
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    message(FATAL_ERROR "fv_set_version(${target}): only programs and shared libraries carry a version")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/fvnotes/${target}_version.cpp")
  # Ninja makes the folder of an output itself, Make does not.
  file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/fvnotes")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND fv_rescomp version "${out}" ${V_LANGUAGE} ${V_CODEPAGE} "FileVersion=${file_version}" ${V_STRINGS}
    DEPENDS fv_rescomp
    COMMENT "Version information of ${target}"
    VERBATIM)
  _fv_attach_note(${target} version "${out}")
endfunction()
