#include "upstream/records.h"

#include <boost/json/memory_resource.hpp>

#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace slot::upstream {
namespace {

// Hands out memory from blocks, one after the other, and frees nothing before it is destroyed. A
// request larger than a block gets a block of its own.
//
// Blocks are mapped from the system, not taken from the allocator: a dropped page's memory goes back
// to the system at once (the allocator would keep freed blocks in the heaps of the threads that
// fetched them), and the untouched end of a page's last block costs no memory.
class PageArena final : public boost::json::memory_resource {
 public:
  static constexpr std::size_t kBlockSize = std::size_t{4} << 20;

  PageArena() = default;
  PageArena(const PageArena&) = delete;
  PageArena& operator=(const PageArena&) = delete;
  ~PageArena() override {
    while (head_ != nullptr) {
      Block* next = head_->next;
      unmapBlock(head_, head_->size);
      head_ = next;
    }
  }

 private:
  struct Block {
    Block* next;
    std::size_t size;
  };
  static constexpr std::size_t kHeader = (sizeof(Block) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

  static void* mapBlock(std::size_t size) {
#ifdef _WIN32
    return ::operator new(size);
#else
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
#endif
  }
  static void unmapBlock(void* p, std::size_t size) {
#ifdef _WIN32
    (void)size;
    ::operator delete(p);
#else
    munmap(p, size);
#endif
  }

  void* do_allocate(std::size_t n, std::size_t align) override {
    if (void* p = fit(n, align)) return p;
    const std::size_t size = std::max(kBlockSize, kHeader + n + align);
    auto* block = static_cast<Block*>(mapBlock(size));
    block->next = head_;
    block->size = size;
    head_ = block;
    next_ = reinterpret_cast<char*>(block) + kHeader;
    end_ = reinterpret_cast<char*>(block) + size;
    return fit(n, align);
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  void* fit(std::size_t n, std::size_t align) {
    if (next_ == nullptr) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(next_);
    const std::uintptr_t aligned = (at + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1);
    if (aligned > reinterpret_cast<std::uintptr_t>(end_) || n > reinterpret_cast<std::uintptr_t>(end_) - aligned) {
      return nullptr;
    }
    next_ = reinterpret_cast<char*>(aligned + n);
    return reinterpret_cast<void*>(aligned);
  }

  Block* head_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace

kiln::Error PageRecords::Read(kiln::json::Reader& r) {
  items_.clear();
  storage_ = boost::json::make_shared_resource<PageArena>();
  const char c = r.Peek();
  if (c != '[') {
    if (c == 'n' && r.ConsumeNull()) return {};
    return r.Mismatch(kiln::json::Codec<PageRecords>::kName);
  }
  KILN_TRY(r.BeginArray());
  for (;;) {
    bool more = false;
    KILN_TRY(r.NextElement(more));
    if (!more) return {};
    boost::json::object record(storage_);
    KILN_TRY(kiln::json::Codec<boost::json::object>::Read(r, record));
    items_.push_back(std::move(record));
  }
}

}  // namespace slot::upstream

kiln::Error kiln::json::Codec<slot::upstream::PageRecords>::Read(kiln::json::Reader& r, slot::upstream::PageRecords& v) {
  return v.Read(r);
}

void kiln::json::Codec<slot::upstream::PageRecords>::Write(kiln::json::Writer& w, const slot::upstream::PageRecords& v) {
  w.BeginArray();
  for (const auto& record : v) Codec<boost::json::object>::Write(w, record);
  w.EndArray();
}

bool kiln::json::Codec<slot::upstream::PageRecords>::IsEmpty(const slot::upstream::PageRecords& v) {
  return v.empty();
}
