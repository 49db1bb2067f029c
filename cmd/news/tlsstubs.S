/*
 * Forwarding stubs for the OpenSSL functions of tlsfunctions.h, so that the
 * service can be linked without OpenSSL and load it on its first wss dial
 * (tlslib.cpp). Each stub is one indirect jump through its entry of
 * news_tls_functions: the arguments stay in their registers and on the stack
 * untouched, and the function returns straight to the stub's caller.
 * The stubs are hidden: libraries loaded later never bind to them.
 */

#include "tlsfunctions.h"

        .text
        .set news_tls_index, 0

.macro news_tls_stub name
        .globl \name
        .hidden \name
        .type \name, @function
        .p2align 3
\name:
        jmp *(news_tls_functions + 8 * news_tls_index)(%rip)
        .size \name, . - \name
        .set news_tls_index, news_tls_index + 1
.endm

#define NEWS_TLS_STUB(name) news_tls_stub name;
NEWS_TLS_FUNCTIONS(NEWS_TLS_STUB)

        .section .note.GNU-stack, "", @progbits
