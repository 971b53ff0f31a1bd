# Resources compiled into a deliverable (read with FindResourceW).
#
# fv_add_resources(<target> TYPE <type> ID <id> FILE <path> [UTF16LE])
#   Embeds <path> (relative to the calling folder) into <target> as the
#   resource <id> of <type>. A type or id that is a decimal number is a
#   number (RT_BITMAP is 2), anything else a name ("XML", "REGISTRY").
#   UTF16LE stores a UTF-8 text file as UTF-16LE with a byte-order mark,
#   the form embedded XML documents have.
#
# The data becomes an ELF note of the module (see platform/resource.h), so
# every deliverable has its own table. On a shared library or a program the
# resource is linked into it; on a static library it is linked into every
# target that links the library (each deliverable then carries its copy).

set(FV_RESCOMP_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../platform/src/system/rescomp/rescomp.cpp)
if(NOT TARGET fv_rescomp)
  fv_host_tool(fv_rescomp SOURCES ${FV_RESCOMP_SOURCE} LIBS platform_base platform_cmdline)
endif()

# _fv_attach_note(<target> <tag> <generated source>)
# Links the generated note source into <target> through an object library
# made in the calling folder (where the generating command lives).
function(_fv_attach_note target tag source)
  set(lib ${target}_note_${tag})
  add_library(${lib} OBJECT ${source})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY" OR type STREQUAL "INTERFACE_LIBRARY")
    # Nothing references the note, so an archive member would be dropped:
    # hand the object itself to every consumer's link.
    target_link_libraries(${target} INTERFACE "$<TARGET_OBJECTS:${lib}>")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      add_dependencies(${target} ${lib})
    endif()
  else()
    target_link_libraries(${target} PRIVATE ${lib})
  endif()
endfunction()

function(fv_add_resources target)
  cmake_parse_arguments(R "UTF16LE" "TYPE;ID;FILE" "" ${ARGN})
  if(NOT R_TYPE OR NOT R_ID OR NOT R_FILE)
    message(FATAL_ERROR "fv_add_resources(${target}): TYPE, ID and FILE are required")
  endif()
  get_filename_component(file "${R_FILE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  string(MAKE_C_IDENTIFIER "rsrc_${R_TYPE}_${R_ID}" tag)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/fvnotes/${target}_${tag}.cpp")
  # Ninja makes the folder of an output itself, Make does not.
  file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/fvnotes")
  set(mode "")
  if(R_UTF16LE)
    set(mode UTF16LE)
  endif()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND fv_rescomp resource "${out}" "${R_TYPE}" "${R_ID}" "${file}" ${mode}
    DEPENDS fv_rescomp "${file}"
    COMMENT "Embedding resource ${R_TYPE} ${R_ID} into ${target}"
    VERBATIM)
  _fv_attach_note(${target} ${tag} "${out}")
endfunction()

# fv_add_string(<target> ID <id> TEXT <text>)
#   A string resource (RT_STRING, read with LoadStringW): the text, UTF-8.
function(fv_add_string target)
  cmake_parse_arguments(S "" "ID;TEXT" "" ${ARGN})
  set(file "${CMAKE_CURRENT_BINARY_DIR}/fvstrings/${target}_${S_ID}.txt")
  file(WRITE "${file}.new" "${S_TEXT}")
  file(COPY_FILE "${file}.new" "${file}" ONLY_IF_DIFFERENT)
  fv_add_resources(${target} TYPE 6 ID ${S_ID} FILE "${file}")
endfunction()
