#include "base/log.h"

#include <unistd.h>

#include <string>

namespace fwk {

void Log(std::string_view context, std::string_view detail) {
  std::string line;
  line.reserve(context.size() + detail.size() + 3);
  line.append(context).append(": ").append(detail).push_back('\n');
  // One write keeps lines from different threads whole.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
}

}  // namespace fwk
