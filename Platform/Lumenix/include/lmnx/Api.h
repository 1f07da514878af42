// Export macro of the renderer SDK. The SDK is built with hidden symbols; exactly what carries
// LMNX_API is part of its binary interface.
#pragma once

#define LMNX_API __attribute__((visibility("default")))
