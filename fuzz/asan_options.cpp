// AddressSanitizer defaults of the libFuzzer targets (an ASAN_OPTIONS
// variable still overrides each of them).
//
// ASan stores the stack of every allocation and free once per distinct
// stack, and never frees that store. Its fast unwinder follows frame
// pointers, and the system libraries the targets call (JsonCpp, SQLite,
// libstdc++) are built without them: past the first frames it reads stack
// data as return addresses, so nearly every allocation below them looks
// like a new stack. In a 30 s run of the settings target the store held
// 3.3 million stacks (180 MB, about 2.5 KB per input) after 72,000 inputs,
// while the targets' own memory stayed flat; two frames (the allocation and
// its caller) keep it at a few hundred stacks. The stack of a crash itself is unwound in full; for
// whole allocation and free stacks, replay the saved input with
// ASAN_OPTIONS=fast_unwind_on_malloc=0.
extern "C" const char* __asan_default_options() { return "malloc_context_size=2"; }
