# TROVELA_SANITIZE: "" (none), "address,undefined" or "thread".
set(TROVELA_SANITIZE "" CACHE STRING "Sanitizers to build with")
if(TROVELA_SANITIZE)
  add_compile_options(-fsanitize=${TROVELA_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${TROVELA_SANITIZE})
  if(TROVELA_SANITIZE MATCHES "thread")
    # Asio synchronises some paths with std::atomic_thread_fence, which ThreadSanitizer does not
    # model; gcc warns about every use. The warning is about the tool, not about our code.
    add_compile_options(-Wno-tsan)
  endif()
  if(TROVELA_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
