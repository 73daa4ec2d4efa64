// The portable parts of the file-system calls, written once over the
// system-specific ones.
#include "platform/fs.h"

namespace vantik::platform {

Result<std::string> readWholeFile(const std::string& path) {
  auto f = openRead(path);
  if (!f.ok()) return f.error();
  auto size = (*f)->size();
  if (!size.ok()) return size.error();
  std::string data(static_cast<size_t>(*size), '\0');
  auto n = (*f)->readAt(0, data.data(), data.size());
  if (!n.ok()) return n.error();
  data.resize(*n);
  return data;
}

}  // namespace vantik::platform
