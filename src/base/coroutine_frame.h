// g++ 12 warns -Wmismatched-new-delete where some coroutines end: it pairs
// Asio's frame operator delete with the aligned_alloc inlined from Asio's
// frame operator new (the recycling allocator), which is the matching pair.
// A false positive of that compiler, raised where its inlining happens to
// see both; these marks turn the one warning off around each function it
// names (ServeConnection, Client::Connect, ChatRequest::Chat), and nowhere
// else, so that a build with -Werror passes.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define BRINMOOR_COROUTINE_FRAME_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define BRINMOOR_COROUTINE_FRAME_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define BRINMOOR_COROUTINE_FRAME_WARNING_OFF
#define BRINMOOR_COROUTINE_FRAME_WARNING_ON
#endif
