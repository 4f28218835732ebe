// The volume memory pool, ExtSetMem, ExtCopyForward, the sort of 64-bit keys
// and the list discipline.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace {

// A zeroed volume of the test's own; only its pool is used. The firmware
// gets back every page when the test ends.
class PoolTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ExtSetMem(&volume_, 0, sizeof(volume_));
    live_ = host::LiveAllocations();
  }
  void TearDown() override {
    ExtPoolReleasePages(&volume_);
    EXPECT_EQ(host::LiveAllocations(), live_);
    DriverTest::TearDown();
  }

  UINT8 *Take(UINT32 size, bool zeroFill = false) {
    VOID *block = nullptr;
    EFI_STATUS status = ExtPoolAllocate(&volume_, size, &block, zeroFill ? TRUE : FALSE);
    EXPECT_EQ(StatusName(status), StatusName(EFI_SUCCESS)) << "size " << size;
    return (UINT8 *)block;
  }

  EFI_STATUS Give(VOID *block) { return ExtPoolFree(&volume_, block); }

  EXT_POOL_PAGE *Page(size_t index) {
    EXT_LINK *link = volume_.PoolPages.First;
    for (size_t i = 0; i < index && link != nullptr; i++) {
      link = link->Next;
    }
    return link == nullptr ? nullptr : ExtPoolPageFromLink(link);
  }

  // Marks of slots [from, from + count) of a page.
  std::vector<int> Marks(size_t page, size_t from, size_t count) {
    std::vector<int> marks;
    for (size_t slot = from; slot < from + count; slot++) {
      marks.push_back(Page(page)->Page[slot]);
    }
    return marks;
  }

  UINT8 *Slot(size_t page, size_t slot) {
    return Page(page)->SlotsStart + slot * EXT_POOL_SLOT_BYTES;
  }

  EXT_VOLUME volume_;
  size_t live_ = 0;
};

TEST_F(PoolTest, SizesUpTo1024TakeSlotsAndLargerOnesGoToTheFirmware) {
  struct Case {
    UINT32 size;
    size_t slots;
  };
  const Case cases[] = {{1, 1}, {128, 1}, {129, 2}, {640, 5}, {1023, 8}, {1024, 8}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size);
    UINT8 *block = Take(c.size);
    ASSERT_EQ(volume_.PoolPages.Count, 1u);
    EXPECT_EQ(block, Slot(0, 0));
    std::vector<int> expected;
    for (size_t k = 1; k <= c.slots; k++) {
      expected.push_back((int)k);
    }
    expected.push_back(0);
    EXPECT_EQ(Marks(0, 0, c.slots + 1), expected);
    EXPECT_EQ(Give(block), EFI_SUCCESS);
    EXPECT_EQ(Marks(0, 0, c.slots + 1), std::vector<int>(c.slots + 1, 0));
  }
  // The page stays once it is empty again.
  EXPECT_EQ(volume_.PoolPages.Count, 1u);

  size_t live = host::LiveAllocations();
  UINT8 *large = Take(1025, true);
  EXPECT_EQ(volume_.PoolPages.Count, 1u);
  ASSERT_TRUE(host::IsLiveBlock(large));
  EXPECT_EQ(host::BlockSize(large), 1025u);
  EXPECT_EQ(std::string((char *)large, 1025), std::string(1025, '\0'));
  EXPECT_EQ(Marks(0, 0, 256), std::vector<int>(256, 0));
  EXPECT_EQ(Give(large), EFI_SUCCESS);
  EXPECT_EQ(host::LiveAllocations(), live);

  VOID *block = nullptr;
  EXPECT_EQ(ExtPoolAllocateSlots(&volume_, 1025, &block, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(host::LiveAllocations(), live);
}

TEST_F(PoolTest, TheLowestFittingRunOfAPageWins) {
  UINT8 *a = Take(100);
  UINT8 *b = Take(100);
  UINT8 *c = Take(100);
  EXPECT_EQ(a, Slot(0, 0));
  EXPECT_EQ(b, Slot(0, 1));
  EXPECT_EQ(c, Slot(0, 2));
  EXPECT_EQ(Take(256), Slot(0, 3));

  // One free slot at 1: too short for two, first for one.
  Give(b);
  EXPECT_EQ(Take(200), Slot(0, 5));
  EXPECT_EQ(Take(1), Slot(0, 1));
  EXPECT_EQ(Marks(0, 0, 8), (std::vector<int>{1, 1, 1, 1, 2, 1, 2, 0}));
}

TEST_F(PoolTest, PagesWithRoomServeBeforeANewPageAndTheTightestRoomFirst) {
  // Page 0 full of eight-slot blocks.
  std::vector<UINT8 *> firstPage;
  for (int i = 0; i < 32; i++) {
    firstPage.push_back(Take(1024));
  }
  ASSERT_EQ(volume_.PoolPages.Count, 1u);

  // A full page makes a new one, served from its slot 0.
  UINT8 *one = Take(1);
  ASSERT_EQ(volume_.PoolPages.Count, 2u);
  EXPECT_EQ(one, Slot(1, 0));

  // A run released in page 0 serves the next request that fits it.
  Give(firstPage[5]);
  EXPECT_EQ(Take(1024), firstPage[5]);
  EXPECT_EQ(Take(1), Slot(1, 1));

  // Page 1 has room for eight, page 0 a hole of two: small requests fill
  // the hole first, larger ones go past it.
  Give(firstPage[9]);
  EXPECT_EQ(Take(768), firstPage[9]);  // slots 72 to 77; 78 and 79 stay free
  EXPECT_EQ(Take(384), Slot(1, 2));
  EXPECT_EQ(Take(1), Slot(0, 78));
  EXPECT_EQ(Take(1), Slot(0, 79));
  EXPECT_EQ(Take(1), Slot(1, 5));

  // Page 1 filled up to six free slots: an eight-slot request takes a page
  // 0 run again when there is one, and adds a page when there is none.
  for (int i = 0; i < 31; i++) {
    Take(1024);  // slots 6 to 253 of page 1
  }
  Give(firstPage[20]);
  EXPECT_EQ(Take(1024), firstPage[20]);
  EXPECT_EQ(volume_.PoolPages.Count, 2u);
  UINT8 *added = Take(1024);
  ASSERT_EQ(volume_.PoolPages.Count, 3u);
  EXPECT_EQ(added, Slot(2, 0));
  EXPECT_EQ(Take(256), Slot(1, 254));
  EXPECT_EQ(volume_.PoolPages.Count, 3u);
}

// Thousands of blocks over hundreds of pages, given back in scrambled order:
// each release finds its page (through an index that grew several times on
// the way), every mark is clear afterwards, and the freed room is used again
// before any page is added.
TEST_F(PoolTest, ManyPagesReleaseInAnyOrderAndServeAgain) {
  std::vector<UINT8 *> blocks;
  for (UINT32 i = 0; i < 8000; i++) {
    blocks.push_back(Take(128 * (i % 8 + 1) + (i % 13 == 0 ? 1024 : 0)));
  }
  UINT64 pages = volume_.PoolPages.Count;
  ASSERT_GT(pages, 100u);
  size_t live = host::LiveAllocations();
  for (size_t i = 0; i < blocks.size(); i++) {
    size_t at = (i * 7919) % blocks.size();
    ASSERT_EQ(Give(blocks[at]), EFI_SUCCESS) << "block " << at;
  }
  EXPECT_LT(host::LiveAllocations(), live) << "blocks above 1024 bytes went back to the firmware";
  EXPECT_EQ(host::BadFrees(), 0u);
  for (size_t page = 0; page < pages; page++) {
    ASSERT_EQ(Marks(page, 0, 256), std::vector<int>(256, 0)) << "page " << page;
  }
  for (UINT32 i = 0; i < pages * 32; i++) {
    Take(1024);
  }
  EXPECT_EQ(volume_.PoolPages.Count, pages);
  Take(1);
  EXPECT_EQ(volume_.PoolPages.Count, pages + 1);
}

TEST_F(PoolTest, ScatteredFreeSlotsForceANewPage) {
  std::vector<UINT8 *> blocks;
  for (int i = 0; i < 256; i++) {
    blocks.push_back(Take(128));
  }
  ASSERT_EQ(volume_.PoolPages.Count, 1u);
  for (int i = 0; i < 256; i += 2) {
    EXPECT_EQ(Give(blocks[i]), EFI_SUCCESS);
  }
  // 128 free slots, no two of them adjacent.
  UINT8 *pair = Take(129);
  ASSERT_EQ(volume_.PoolPages.Count, 2u);
  EXPECT_EQ(pair, Slot(1, 0));
  EXPECT_EQ(Marks(0, 0, 4), (std::vector<int>{0, 1, 0, 1}));
}

TEST_F(PoolTest, ReleaseClearsExactlyTheRunItNames) {
  UINT8 *two = Take(256);
  UINT8 *three = Take(384);
  EXPECT_EQ(Marks(0, 0, 6), (std::vector<int>{1, 2, 1, 2, 3, 0}));

  EXPECT_EQ(Give(two), EFI_SUCCESS);
  EXPECT_EQ(Marks(0, 0, 6), (std::vector<int>{0, 0, 1, 2, 3, 0}));
  // Released twice: mark 0, nothing changes.
  EXPECT_EQ(Give(two), EFI_SUCCESS);
  EXPECT_EQ(Marks(0, 0, 6), (std::vector<int>{0, 0, 1, 2, 3, 0}));
  // An address in the second or third slot of a run names no run.
  EXPECT_EQ(Give(three + EXT_POOL_SLOT_BYTES), EFI_SUCCESS);
  EXPECT_EQ(Give(three + 2 * EXT_POOL_SLOT_BYTES + 7), EFI_SUCCESS);
  EXPECT_EQ(Marks(0, 0, 6), (std::vector<int>{0, 0, 1, 2, 3, 0}));
  // Any address inside the first slot names the run.
  EXPECT_EQ(Give(three + 100), EFI_SUCCESS);
  EXPECT_EQ(Marks(0, 0, 6), std::vector<int>(6, 0));

  // Not a block at all: nothing is handed to the firmware.
  size_t live = host::LiveAllocations();
  UINT8 *again = Take(1);
  EXPECT_EQ(ExtPoolFree(&volume_, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(ExtPoolFree(nullptr, again), EFI_NOT_FOUND);
  EXPECT_EQ(ExtPoolFree(&volume_, (VOID *)(UINTN)0x10000000000ULL), EFI_NOT_FOUND);
  EXPECT_EQ(Marks(0, 0, 2), (std::vector<int>{1, 0}));
  EXPECT_EQ(host::LiveAllocations(), live);
  EXPECT_EQ(host::BadFrees(), 0u);
}

TEST_F(PoolTest, ARunEndingAtSlot255IsReleasedUpToTheEndOfTheMap) {
  UINT8 *first = nullptr;
  for (int i = 0; i < 31; i++) {
    UINT8 *block = Take(1024);
    if (i == 0) {
      first = block;
    }
  }
  UINT8 *last = Take(1024);
  ASSERT_EQ(last, Slot(0, 248));
  // The byte behind the map is the first byte of slot 0; a release running
  // past slot 255 would take it for a mark 9.
  first[0] = 9;
  EXPECT_EQ(Give(last), EFI_SUCCESS);
  EXPECT_EQ(Marks(0, 248, 8), std::vector<int>(8, 0));
  EXPECT_EQ(Marks(0, 240, 8), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(first[0], 9);
  EXPECT_EQ(Marks(0, 0, 8), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(PoolTest, NewSlotsKeepTheFirmwareFillAndZeroFillClearsWholeSlots) {
  UINT8 *plain = Take(200);
  EXT_POOL_PAGE *page = Page(0);
  EXPECT_EQ(page->SlotsStart, page->Page + EXT_POOL_MAP_BYTES);
  EXPECT_EQ(page->SlotsEnd, page->Page + EXT_POOL_PAGE_BYTES);
  EXPECT_EQ(host::BlockSize(page->Page), (UINT64)EXT_POOL_PAGE_BYTES);
  EXPECT_TRUE(host::IsLiveBlock(page));
  EXPECT_EQ(Marks(0, 0, 256), [] {
    std::vector<int> m(256, 0);
    m[0] = 1;
    m[1] = 2;
    return m;
  }());
  // Only slots in use may be looked at: free ones are poisoned under
  // AddressSanitizer.
  const std::string fill(2 * EXT_POOL_SLOT_BYTES, (char)host::kPoolFillByte);
  EXPECT_EQ(std::string((char *)plain, fill.size()), fill);

  UINT8 *zeroed = Take(200, true);
  EXPECT_EQ(zeroed, Slot(0, 2));
  EXPECT_EQ(std::string((char *)zeroed, 256), std::string(256, '\0'));
  UINT8 *next = Take(1);
  EXPECT_EQ(next, Slot(0, 4));
  EXPECT_EQ(next[0], host::kPoolFillByte);
  EXPECT_EQ(std::string((char *)plain, 256), fill);
}

TEST_F(PoolTest, AFailedPageLeavesThePoolUnchanged) {
  // Which firmware allocation of the new page fails: the page, then its
  // descriptor; first with no page yet, then with a full one.
  for (bool withFullPage : {false, true}) {
    if (withFullPage) {
      for (int i = 0; i < 32; i++) {
        Take(1024);
      }
    }
    for (UINT64 failing : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << (withFullPage ? "full page, " : "no page, ")
                                      << "allocation " << failing);
      EXT_LIST before = volume_.PoolPages;
      size_t live = host::LiveAllocations();
      host::FailAllocation(failing);
      VOID *block = (VOID *)&before;
      EXPECT_EQ(StatusName(ExtPoolAllocate(&volume_, 64, &block, TRUE)),
                StatusName(EFI_OUT_OF_RESOURCES));
      host::ClearAllocationFailures();
      EXPECT_EQ(block, (VOID *)&before);
      EXPECT_EQ(volume_.PoolPages.Count, before.Count);
      EXPECT_EQ(volume_.PoolPages.First, before.First);
      EXPECT_EQ(volume_.PoolPages.Last, before.Last);
      if (before.Last != nullptr) {
        EXPECT_EQ(before.Last->Next, nullptr);
      }
      EXPECT_EQ(host::LiveAllocations(), live);
    }
  }
  UINT8 *block64 = Take(64);
  ASSERT_EQ(volume_.PoolPages.Count, 2u);
  EXPECT_EQ(block64, Slot(1, 0));

  // A large block the firmware does not give is no block at all.
  host::FailAllocation(1);
  VOID *block = nullptr;
  EXPECT_EQ(StatusName(ExtPoolAllocate(&volume_, 4096, &block, FALSE)),
            StatusName(EFI_NOT_FOUND));
  EXPECT_EQ(block, nullptr);
}

TEST(SetMem, FillsExactlyTheRangeAtAnyAlignmentAndLength) {
  alignas(16) UINT8 buffer[160];
  for (size_t start = 0; start < 8; start++) {
    for (size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 11u, 13u, 64u, 67u, 130u}) {
      SCOPED_TRACE(testing::Message() << "start " << start << " length " << length);
      std::memset(buffer, 0xEE, sizeof(buffer));
      EXPECT_EQ(ExtSetMem(buffer + start, 0x5A, length), buffer + start);
      for (size_t i = 0; i < sizeof(buffer); i++) {
        UINT8 expected = (i >= start && i < start + length) ? 0x5A : 0xEE;
        ASSERT_EQ(buffer[i], expected) << "byte " << i;
      }
    }
  }
}

// A move down inside one buffer (how joined runs close the gaps of map blocks)
// and a copy between two buffers give what memmove gives, and nothing outside
// the target changes, whatever the alignment, length and distance.
using CopyForward = DriverTest;
TEST_F(CopyForward, MovesDownAndCopiesLikeMemmove) {
  std::vector<UINT8> pattern(4096);
  for (size_t i = 0; i < pattern.size(); i++) {
    pattern[i] = (UINT8)(i * 7 + i / 251);
  }
  for (size_t distance : {1u, 8u, 63u, 64u, 65u, 1024u, 0u}) {  // 0: two buffers
    for (size_t start = 0; start < 4; start++) {
      for (size_t length : {0u, 1u, 63u, 64u, 65u, 200u, 1031u, 2048u}) {
        SCOPED_TRACE(testing::Message() << "distance " << distance << " start " << start
                                        << " length " << length);
        std::vector<UINT8> actual = pattern;
        std::vector<UINT8> expected = pattern;
        std::vector<UINT8> source(pattern.rbegin(), pattern.rend());
        UINT8 *to = actual.data() + start;
        const UINT8 *from = distance == 0 ? source.data() + start : to + distance;
        std::memmove(expected.data() + start,
                     distance == 0 ? source.data() + start : expected.data() + start + distance,
                     length);
        ExtCopyForward(to, from, length);
        ASSERT_EQ(actual, expected);
      }
    }
  }
}

// ---- Sort of 64-bit keys by their high half ---------------------------------------

// The radix sort (with a second array) orders by the high half and keeps ties
// in their order; the heap sort (without) orders by the high half too. High
// halves that differ in one byte only, in all four, or not at all.
class SortByHighHalfTest : public DriverTest {};

TEST_F(SortByHighHalfTest, OrdersByTheHighHalfWithOrWithoutAScratchArray) {
  std::mt19937_64 random(7);
  struct Keys {
    const char *name;
    UINT64 highMask;
  };
  for (const Keys &keys : {Keys{"all equal", 0}, Keys{"low byte", 0xFF},
                           Keys{"third byte", 0xFF0000}, Keys{"top byte", 0xFF000000},
                           Keys{"two values", 0x80000001}, Keys{"any", 0xFFFFFFFF}}) {
    for (size_t count : {0u, 1u, 2u, 3u, 255u, 256u, 1000u, 70000u}) {
      SCOPED_TRACE(testing::Message() << keys.name << ", " << count << " keys");
      std::vector<UINT64> items(count);
      for (size_t i = 0; i < count; i++) {
        items[i] = ((random() & keys.highMask) << 32) | i;
      }
      std::vector<UINT64> expected = items;
      std::stable_sort(expected.begin(), expected.end(),
                       [](UINT64 a, UINT64 b) { return (a >> 32) < (b >> 32); });

      std::vector<UINT64> radix = items;
      std::vector<UINT64> scratch(count + 1, 0xEEEEEEEEEEEEEEEEULL);
      ExtSortByHighHalf(radix.data(), scratch.data(), count);
      EXPECT_EQ(radix, expected);
      EXPECT_EQ(scratch[count], 0xEEEEEEEEEEEEEEEEULL) << "written past the scratch array";

      std::vector<UINT64> heap = items;
      ExtSortByHighHalf(heap.data(), nullptr, count);
      EXPECT_TRUE(std::is_sorted(heap.begin(), heap.end(),
                                 [](UINT64 a, UINT64 b) { return (a >> 32) < (b >> 32); }));
      std::sort(heap.begin(), heap.end());
      std::vector<UINT64> all = items;
      std::sort(all.begin(), all.end());
      EXPECT_EQ(heap, all) << "items lost or made up";
    }
  }
}

// ---- List discipline ------------------------------------------------------------

struct ListOp {
  char op;  // 'a': append, 'u': unlink
  int link;
};

struct ListCase {
  const char *name;
  std::vector<ListOp> ops;
  std::vector<int> order;
};

TEST(ListDiscipline, AppendAndUnlinkKeepTheListInOrderOfArrival) {
  const ListCase cases[] = {
      {"append order", {{'a', 0}, {'a', 1}, {'a', 2}}, {0, 1, 2}},
      {"unlink first", {{'a', 0}, {'a', 1}, {'a', 2}, {'u', 0}}, {1, 2}},
      {"unlink middle", {{'a', 0}, {'a', 1}, {'a', 2}, {'u', 1}}, {0, 2}},
      {"unlink last", {{'a', 0}, {'a', 1}, {'a', 2}, {'u', 2}}, {0, 1}},
      {"unlink only", {{'a', 0}, {'u', 0}}, {}},
      {"empty, then append", {{'a', 0}, {'a', 1}, {'u', 1}, {'u', 0}, {'a', 2}}, {2}},
      {"first to tail", {{'a', 0}, {'a', 1}, {'a', 2}, {'u', 0}, {'a', 0}}, {1, 2, 0}},
      {"middle to tail", {{'a', 0}, {'a', 1}, {'a', 2}, {'u', 1}, {'a', 1}}, {0, 2, 1}},
      {"last to tail", {{'a', 0}, {'a', 1}, {'a', 2}, {'u', 2}, {'a', 2}}, {0, 1, 2}},
      {"only to tail", {{'a', 0}, {'u', 0}, {'a', 0}}, {0}},
      {"repeated moves",
       {{'a', 0}, {'a', 1}, {'a', 2}, {'a', 3}, {'u', 1}, {'a', 1}, {'u', 0}, {'a', 0}, {'u', 3}},
       {2, 1, 0}},
  };
  for (const ListCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXT_LINK links[4];
    std::memset(links, 0xCC, sizeof(links));  // links arrive with stale pointers
    EXT_LIST list = {};
    for (const ListOp &op : c.ops) {
      if (op.op == 'a') {
        ExtListAppend(&list, &links[op.link]);
      } else {
        ExtListUnlink(&list, &links[op.link]);
      }
    }
    EXPECT_EQ(list.Count, c.order.size());
    std::vector<int> forward;
    for (EXT_LINK *l = list.First; l != nullptr && forward.size() <= 4; l = l->Next) {
      forward.push_back((int)(l - links));
    }
    EXPECT_EQ(forward, c.order);
    std::vector<int> backward;
    for (EXT_LINK *l = list.Last; l != nullptr && backward.size() <= 4; l = l->Prev) {
      backward.insert(backward.begin(), (int)(l - links));
    }
    EXPECT_EQ(backward, c.order);
    if (c.order.empty()) {
      EXPECT_EQ(list.First, nullptr);
      EXPECT_EQ(list.Last, nullptr);
    } else {
      EXPECT_EQ(list.First, &links[c.order.front()]);
      EXPECT_EQ(list.Last, &links[c.order.back()]);
    }
  }
}

}  // namespace
