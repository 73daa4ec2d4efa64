#include "platform/dnscache.h"

#include <windows.h>

#include "platform/win/syslib.h"

namespace vantik::platform {

void flushResolverCache() {
  using FlushFn = BOOL(WINAPI*)();
  // Looked up once, on first use; absent on systems whose dnsapi.dll lacks it.
  static const FlushFn flush = win::systemFunction<FlushFn>(L"dnsapi.dll", "DnsFlushResolverCache");
  if (flush != nullptr) flush();
}

}  // namespace vantik::platform
