#include "proxycore/protocol/vless/vision.h"

#include <algorithm>
#include <random>

namespace vantik::proxycore::vless {

namespace {

constexpr uint8_t kSupportedTls13[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};

bool startsAppData(std::span<const uint8_t> b) {
  return b.size() >= 6 && b[0] == 0x17 && b[1] == 0x03 && b[2] == 0x03;
}

uint32_t processRandom(uint32_t n) {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, n - 1)(gen);
}

// Calls fn for each buffer of at most kVisionBuffer bytes of the batch.
template <class Fn>
void eachBuffer(std::span<const uint8_t> batch, Fn fn) {
  for (size_t at = 0; at < batch.size(); at += kVisionBuffer) {
    fn(batch.subspan(at, std::min(kVisionBuffer, batch.size() - at)));
  }
}

}  // namespace

void VisionTraffic::inspect(std::span<const uint8_t> batch) {
  eachBuffer(batch, [this](std::span<const uint8_t> b) {
    if (remainingInspect > 0) inspectBuffer(b);
  });
}

void VisionTraffic::inspectBuffer(std::span<const uint8_t> b) {
  --remainingInspect;
  if (b.size() >= 6 && b[0] == 0x16 && b[1] == 0x03 && b[2] == 0x03 && b[5] == 2) {
    remainingServerHello = long(b[3] << 8 | b[4]) + 5;
    sawServerHello = true;
    isTls = true;
    if (b.size() >= 79 && remainingServerHello >= 79) {
      const size_t at = 44 + size_t(b[43]);
      // A session ID that runs past the buffer leaves the suite unknown.
      if (at + 2 <= b.size()) cipherSuite = uint16_t(b[at] << 8 | b[at + 1]);
    }
  } else if (b.size() >= 6 && b[0] == 0x16 && b[1] == 0x03 && b[5] == 1) {
    isTls = true;
  }
  if (remainingServerHello > 0) {
    const size_t part = std::min(b.size(), size_t(remainingServerHello));
    auto hello = b.first(part);
    if (std::search(hello.begin(), hello.end(), std::begin(kSupportedTls13),
                    std::end(kSupportedTls13)) != hello.end()) {
      directAllowed = cipherSuite >= 0x1301 && cipherSuite <= 0x1304;
      remainingInspect = 0;
      remainingServerHello = 0;
      return;
    }
    remainingServerHello -= long(part);
    if (remainingServerHello <= 0) remainingInspect = 0;  // TLS 1.2: never direct
  }
}

bool completeRecords(std::span<const uint8_t> batch) {
  size_t at = 0;
  while (at < batch.size()) {
    if (batch.size() - at < 5) return false;
    auto h = batch.subspan(at, 5);
    const size_t len = size_t(h[3]) << 8 | h[4];
    if (h[0] != 0x17 || h[1] != 0x03 || h[2] != 0x03 || len == 0) return false;
    at += 5 + len;
  }
  return at == batch.size() && !batch.empty();
}

VisionWriter::VisionWriter(VisionTraffic& traffic, const std::array<uint8_t, 16>& id,
                           VisionRandom random)
    : traffic_(traffic), id_(id), random_(random ? std::move(random) : processRandom) {}

VisionCommand VisionWriter::endCommand() const {
  return traffic_.directAllowed ? VisionCommand::Direct : VisionCommand::End;
}

void VisionWriter::block(std::span<const uint8_t> content, VisionCommand command, bool longPadding,
                         std::vector<uint8_t>& out) {
  const uint32_t len = uint32_t(content.size());
  uint32_t padding = len < kVisionLongBase && longPadding
                         ? random_(kVisionLongRange) + kVisionLongBase - len
                         : random_(kVisionShortRange);
  padding = std::min(padding, len < kVisionMaxContent ? uint32_t(kVisionMaxContent) - len : 0u);
  if (!idSent_) {
    out.insert(out.end(), id_.begin(), id_.end());
    idSent_ = true;
  }
  out.insert(out.end(), {uint8_t(command), uint8_t(len >> 8), uint8_t(len), uint8_t(padding >> 8),
                         uint8_t(padding)});
  out.insert(out.end(), content.begin(), content.end());
  out.insert(out.end(), padding, 0);
}

void VisionWriter::write(std::span<const uint8_t> batch, std::vector<uint8_t>& out) {
  if (traffic_.remainingInspect > 0) traffic_.inspect(batch);
  if (!blocks_) {
    out.insert(out.end(), batch.begin(), batch.end());
    return;
  }
  if (batch.empty()) return block({}, VisionCommand::Continue, true, out);

  const bool complete = completeRecords(batch);
  // The buffers, with each of kVisionMaxContent bytes or more cut in two:
  // at the last application-data header inside it, else in the middle.
  std::vector<std::span<const uint8_t>> buffers;
  eachBuffer(batch, [&](std::span<const uint8_t> b) {
    if (b.size() < kVisionMaxContent) return buffers.push_back(b);
    size_t cut = kVisionBuffer / 2;
    for (size_t i = b.size() - 2; i-- > 0;) {
      if (b[i] == 0x17 && b[i + 1] == 0x03 && b[i + 2] == 0x03) {
        if (i > 21 && i < kVisionMaxContent) cut = i;
        break;
      }
    }
    buffers.push_back(b.first(cut));
    buffers.push_back(b.subspan(cut));
  });

  bool longPadding = traffic_.isTls;
  for (size_t i = 0; i < buffers.size(); ++i) {
    const auto b = buffers[i];
    const bool last = i + 1 == buffers.size();
    if (startsAppData(b) && traffic_.isTls && complete) {
      if (traffic_.directAllowed) switchPending_ = true;
      block(b, last ? endCommand() : VisionCommand::Continue, true, out);
      blocks_ = false;
      longPadding = false;
    } else if (!traffic_.sawServerHello && traffic_.remainingInspect <= 1) {
      block(b, VisionCommand::End, longPadding, out);
      blocks_ = false;
      for (size_t j = i + 1; j < buffers.size(); ++j) {
        out.insert(out.end(), buffers[j].begin(), buffers[j].end());
      }
      return;
    } else {
      block(b, !blocks_ && last ? endCommand() : VisionCommand::Continue, longPadding, out);
    }
  }
}

VisionReader::VisionReader(VisionTraffic& traffic, const std::array<uint8_t, 16>& id)
    : traffic_(traffic), id_(id) {}

void VisionReader::unpack(std::span<const uint8_t> b, std::vector<uint8_t>& out) {
  if (header_ < 0 && content_ < 0 && padding_ < 0) {
    if (b.size() <= 20 || !std::equal(id_.begin(), id_.end(), b.begin())) {
      out.insert(out.end(), b.begin(), b.end());
      return;
    }
    b = b.subspan(16);
    header_ = 5;
  }
  while (!b.empty()) {
    if (header_ > 0) {
      const uint8_t v = b[0];
      switch (header_) {
        case 5:
          command_ = v;
          break;
        case 4:
          contentLen_ = uint16_t(v << 8);
          break;
        case 3:
          contentLen_ = uint16_t(contentLen_ | v);
          break;
        case 2:
          paddingLen_ = uint16_t(v << 8);
          break;
        default:
          paddingLen_ = uint16_t(paddingLen_ | v);
          break;
      }
      b = b.subspan(1);
      if (--header_ == 0) {
        content_ = contentLen_;
        padding_ = paddingLen_;
      }
    } else if (content_ > 0) {
      const size_t n = std::min(b.size(), size_t(content_));
      out.insert(out.end(), b.begin(), b.begin() + long(n));
      b = b.subspan(n);
      content_ -= int(n);
    } else if (padding_ > 0) {
      const size_t n = std::min(b.size(), size_t(padding_));
      b = b.subspan(n);
      padding_ -= int(n);
    }
    if (header_ == 0 && content_ == 0 && padding_ == 0) {  // the block is whole
      if (command_ == 0) {
        header_ = 5;
        continue;
      }
      header_ = content_ = padding_ = -1;
      out.insert(out.end(), b.begin(), b.end());
      return;
    }
  }
}

void VisionReader::read(std::span<const uint8_t> batch, std::vector<uint8_t>& out) {
  if (direct_ || !active()) {
    out.insert(out.end(), batch.begin(), batch.end());
    return;
  }
  // What each buffer delivered, as (offset in out, length).
  std::vector<std::pair<size_t, size_t>> delivered;
  eachBuffer(batch, [&](std::span<const uint8_t> b) {
    const size_t at = out.size();
    unpack(b, out);
    if (out.size() > at) delivered.emplace_back(at, out.size() - at);
  });
  // A header, content or padding still owed: the block goes on in the next
  // batch, whatever its command byte says.
  if (header_ > 0 || content_ > 0 || padding_ > 0) {
    blocksExpected_ = true;
  } else if (command_ == 0) {
    blocksExpected_ = true;
  } else if (command_ == 1) {
    blocksExpected_ = false;
  } else if (command_ == 2) {
    blocksExpected_ = false;
    direct_ = true;
  }
  for (auto [at, n] : delivered) {
    if (traffic_.remainingInspect > 0) traffic_.inspectBuffer(std::span(out).subspan(at, n));
  }
}

}  // namespace vantik::proxycore::vless
