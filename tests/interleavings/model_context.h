// SPDX-License-Identifier: MIT
// The model's processes are coroutines on stacks of their own, in turns with
// the scheduler on one thread. A switch between them happens at every step
// of every order explored, millions of times a run: on x86_64 it saves and
// loads the callee-saved registers and the stack pointer, and nothing else
// (swapcontext also sets the signal mask, a system call each time, which
// the model never changes). Elsewhere it is swapcontext.
#ifndef LM48560_TESTS_MODEL_CONTEXT_H
#define LM48560_TESTS_MODEL_CONTEXT_H

#include <cstddef>

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace model::internal {

struct Context {
#if defined(__x86_64__)
    void *sp = nullptr;
#else
    ucontext_t uc{};
#endif
};

// Makes `context` start `entry(arg)` on `stack` the first time it is
// switched to. `entry` must not return: it switches away for good.
void make_context(Context &context, char *stack, std::size_t size, void (*entry)(int), int arg);

// Saves the running coroutine into `from` and runs `to`.
void switch_context(Context &from, Context &to);

}  // namespace model::internal

#endif
