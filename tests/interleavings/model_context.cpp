// SPDX-License-Identifier: MIT
// The coroutines' switch (model_context.h).
#include "model_context.h"

#include <cstdint>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#endif

#if defined(__x86_64__)

// model_switch(from_sp, to_sp): pushes the callee-saved registers, keeps the
// stack pointer in *from_sp, takes to_sp, pops that coroutine's registers and
// returns into it. The System V ABI leaves every other register to the
// caller, and the model never changes the floating-point control words.
extern "C" void model_switch(void **from_sp, void *to_sp);

asm(R"(
    .pushsection .text
    .globl model_switch
    .type model_switch, @function
model_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size model_switch, .-model_switch
    .popsection
)");

// What a new coroutine starts with: its entry and argument, read by the
// trampoline that model_switch returns into.
struct ModelStart {
    void (*entry)(int);
    int arg;
};

// The first return of a new coroutine lands in the trampoline, with the
// ModelStart in %rbx (popped by model_switch) and the stack aligned for a
// call; it calls model_start.
extern "C" [[noreturn]] void model_trampoline();

extern "C" [[noreturn]] void model_start(ModelStart *start) {
    start->entry(start->arg);
    __builtin_trap();  // the entry switched away for good before here
}

asm(R"(
    .pushsection .text
    .globl model_trampoline
    .type model_trampoline, @function
model_trampoline:
    movq %rbx, %rdi
    call model_start@PLT
    ud2
    .size model_trampoline, .-model_trampoline
    .popsection
)");

namespace model::internal {

void make_context(Context &context, char *stack, std::size_t size, void (*entry)(int), int arg) {
#ifdef __SANITIZE_ADDRESS__
    // A stack is used again for the next order: what AddressSanitizer marked
    // on it for the frames of the order before, cut short, goes.
    __asan_unpoison_memory_region(stack, size);
#endif
    // From the top down: the Start, then (16-byte aligned) a zero return
    // address for debuggers, the trampoline's address, and the six
    // registers model_switch pops, %rbx holding the Start.
    auto top = reinterpret_cast<std::uintptr_t>(stack + size);  // NOLINT(*reinterpret-cast)
    top -= sizeof(ModelStart);
    top &= ~std::uintptr_t{15};
    auto *start = reinterpret_cast<ModelStart *>(top);  // NOLINT(*reinterpret-cast)
    *start = {entry, arg};
    auto *slot = reinterpret_cast<std::uintptr_t *>(top);  // NOLINT(*reinterpret-cast)
    *--slot = 0;
    *--slot = 0;
    *--slot = reinterpret_cast<std::uintptr_t>(&model_trampoline);  // NOLINT(*reinterpret-cast)
    *--slot = 0;                                                    // rbp
    *--slot = reinterpret_cast<std::uintptr_t>(start);              // NOLINT(*reinterpret-cast)
    for (int i = 0; i < 4; ++i) {
        *--slot = 0;  // r12 to r15
    }
    context.sp = slot;
}

void switch_context(Context &from, Context &to) { model_switch(&from.sp, to.sp); }

}  // namespace model::internal

#else

namespace model::internal {

void make_context(Context &context, char *stack, std::size_t size, void (*entry)(int), int arg) {
    getcontext(&context.uc);
    context.uc.uc_stack.ss_sp = stack;
    context.uc.uc_stack.ss_size = size;
    context.uc.uc_link = nullptr;
    // makecontext passes int arguments to a function of unspecified
    // parameters, as its interface has it.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    makecontext(&context.uc, reinterpret_cast<void (*)()>(entry), 1, arg);
}

void switch_context(Context &from, Context &to) { swapcontext(&from.uc, &to.uc); }

}  // namespace model::internal

#endif
