# SPDX-License-Identifier: MIT
# Warnings and sanitizers shared by every target of the project.

function(qv_media_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(QV_MEDIA_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

if(QV_MEDIA_SANITIZE)
    set(_qv_san "-fsanitize=${QV_MEDIA_SANITIZE}")
    if(QV_MEDIA_SANITIZE MATCHES "undefined")
        string(APPEND _qv_san " -fno-sanitize-recover=undefined")
    endif()
    if(QV_MEDIA_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # g++ warns that asio's handler-memory recycling uses atomic_thread_fence, which
        # ThreadSanitizer does not model; the recycled blocks are thread-local.
        string(APPEND _qv_san " -Wno-tsan")
    endif()
    string(APPEND CMAKE_C_FLAGS " ${_qv_san} -fno-omit-frame-pointer")
    string(APPEND CMAKE_CXX_FLAGS " ${_qv_san} -fno-omit-frame-pointer")
    string(APPEND CMAKE_EXE_LINKER_FLAGS " ${_qv_san}")
    string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${_qv_san}")
endif()
