# SPDX-License-Identifier: MIT
# Files installed compressed, as Debian has them: gzip -9n (best compression,
# no name and no time inside), so that the bytes depend on the input alone.

find_program(LM48560_GZIP gzip REQUIRED)

# lm48560_gzip(INPUT OUTPUT): OUTPUT is made from INPUT when building.
function(lm48560_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${LM48560_GZIP} -9nc ${input} > ${output}
    DEPENDS ${input} VERBATIM)
endfunction()

# lm48560_install_man(PAGE COMPONENT): the man page PAGE (a path ending in its
# section, such as lm48560.8), compressed into man/manN.
function(lm48560_install_man page component)
  get_filename_component(name ${page} NAME)
  string(REGEX MATCH "[0-9]$" section ${name})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/man)
  lm48560_gzip(${CMAKE_CURRENT_SOURCE_DIR}/${page} ${output})
  string(MAKE_C_IDENTIFIER "man_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()
