# TROVELA_SANITIZE: "" (none), "address,undefined" or "thread".
set(TROVELA_SANITIZE "" CACHE STRING "Sanitizers to build with")
if(TROVELA_SANITIZE)
  add_compile_options(-fsanitize=${TROVELA_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${TROVELA_SANITIZE})
  if(TROVELA_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
