// The simulated firmware: the contract the driver relies on, and the
// instrumentation tests rely on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quvext_driver.h"
#include "firmware.h"

#if defined(__SANITIZE_ADDRESS__)
// HOST_TEST_ASAN marks a build under AddressSanitizer. GCC defines __SANITIZE_ADDRESS__, and Clang
// reports it through __has_feature. Without it, the death test below skips instead of waiting for
// a report that can never come.
#define HOST_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// This is the Clang branch of the same detection; __has_feature is tested in its own #if so that
// compilers lacking it never parse the call.
#define HOST_TEST_ASAN 1
#endif
#endif

namespace {

// The three GUIDs differ only in their first field, which is enough for the handle database to
// treat them as unrelated protocols that the firmware attaches no meaning to.
EFI_GUID kGuidA = {0x1111AAAA, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
EFI_GUID kGuidB = {0x2222BBBB, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
EFI_GUID kGuidC = {0x3333CCCC, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

// Only the addresses of these globals matter: tests compare the pointers a lookup returns against
// them to tell which interface came back.
int gInterfaceA;
int gInterfaceB;
int gInterfaceC;

// Each test starts from whatever ResetFirmware sets up: no pool blocks, TPL_APPLICATION, zeroed
// counters, and a single handle carrying Unicode Collation (see ResetFirmwareStartsClean).
class HostFirmware : public ::testing::Test {
 protected:
  void SetUp() override { host::ResetFirmware(); }

  EFI_BOOT_SERVICES *bs() { return host::BootServices(); }

  // A handle carrying kGuidA.
  EFI_HANDLE Controller() {
    // The handle starts as null, so InstallProtocolInterface creates a fresh handle rather than
    // adding to an existing one. Each call therefore yields a new handle carrying kGuidA.
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(bs()->InstallProtocolInterface(&h, &kGuidA, EFI_NATIVE_INTERFACE, &gInterfaceA),
              EFI_SUCCESS);
    return h;
  }

  // Opens kGuidA with the handle as its own controller. When the caller passes no out-pointer, a
  // local dummy is supplied instead, because every attribute except TEST_PROTOCOL rejects a null
  // interface pointer.
  EFI_STATUS Open(EFI_HANDLE h, EFI_HANDLE agent, UINT32 attributes, void **iface = nullptr) {
    void *dummy = nullptr;
    return bs()->OpenProtocol(h, &kGuidA, iface != nullptr ? iface : &dummy, agent, h,
                              attributes);
  }
};

// Gives non-repeating test data so a read from the wrong offset fails memcmp. i*7 alone repeats
// every 256 bytes; the i/256 term shifts each stretch: byte 0 is 0, byte 256 is (1792+1) mod 256 =
// 1, and byte 512 is 2.
std::vector<UINT8> Pattern(size_t size) {
  std::vector<UINT8> v(size);
  for (size_t i = 0; i < size; i++) {
    v[i] = static_cast<UINT8>(i * 7 + i / 256);
  }
  return v;
}

// ---- Pool ----------------------------------------------------------------------

TEST_F(HostFirmware, PoolBlocksAreLowAlignedFilledAndAccounted) {
  // The sizes include zero and 1 MiB. Each block must end below 1<<40, be 8-byte aligned, differ
  // from all earlier blocks (the zero-size one too), be filled with kPoolFillByte, and report its
  // requested size.
  const UINTN sizes[] = {0, 1, 7, 16, 100, 4096, 1 << 20};
  std::vector<void *> blocks;
  UINT64 bytes = 0;
  for (UINTN size : sizes) {
    void *p = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, size, &p), EFI_SUCCESS) << size;
    auto address = reinterpret_cast<uintptr_t>(p);
    EXPECT_LT(address + size, 1ULL << 40) << size;
    EXPECT_EQ(address % 8, 0u) << size;
    for (void *other : blocks) {
      EXPECT_NE(p, other);
    }
    // Every byte must hold the fill byte, not zero, so a caller that reads pool memory it never
    // wrote sees that byte rather than a lucky zero.
    for (UINTN i = 0; i < size; i++) {
      ASSERT_EQ(static_cast<UINT8 *>(p)[i], host::kPoolFillByte) << size;
    }
    EXPECT_EQ(host::BlockSize(p), size);
    blocks.push_back(p);
    bytes += size;
  }
  // LiveBytes sums the requested sizes, here 0+1+7+16+100+4096+1048576 = 1052796. LiveAllocations
  // counts blocks currently held, and AllocationCount counts AllocatePool calls since the reset.
  EXPECT_EQ(host::LiveAllocations(), blocks.size());
  EXPECT_EQ(host::LiveBytes(), bytes);
  EXPECT_EQ(host::AllocationCount(), blocks.size());
  EXPECT_TRUE(host::AllLiveBlocksHaveType(EfiBootServicesData));

  // A single EfiLoaderData block is enough to make AllLiveBlocksHaveType false. It is freed right
  // away so the zero counts at the end still hold.
  void *loader = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &loader), EFI_SUCCESS);
  EXPECT_FALSE(host::AllLiveBlocksHaveType(EfiBootServicesData));
  EXPECT_EQ(bs()->FreePool(loader), EFI_SUCCESS);

  // A freed block stops counting as live straight away, even though the pool holds the memory back
  // before reusing it.
  for (void *p : blocks) {
    EXPECT_EQ(bs()->FreePool(p), EFI_SUCCESS);
    EXPECT_FALSE(host::IsLiveBlock(p));
  }
  EXPECT_EQ(host::LiveAllocations(), 0u);
  EXPECT_EQ(host::LiveBytes(), 0u);
  EXPECT_EQ(host::BadFrees(), 0u);
}

TEST_F(HostFirmware, PoolRejectsBadFreesAndNullBuffer) {
  void *p = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 64, &p), EFI_SUCCESS);
  void *freed = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 64, &freed), EFI_SUCCESS);
  ASSERT_EQ(bs()->FreePool(freed), EFI_SUCCESS);
  int local = 0;

  // There are four bad frees: null, a block already freed, an address inside a live block, and a
  // stack address. Each returns EFI_INVALID_PARAMETER, adds one to BadFrees, and leaves the live
  // block p alone.
  void *bad[] = {nullptr, freed, static_cast<UINT8 *>(p) + 8, &local};
  for (void *b : bad) {
    EXPECT_EQ(bs()->FreePool(b), EFI_INVALID_PARAMETER) << b;
  }
  EXPECT_EQ(host::BadFrees(), 4u);
  EXPECT_EQ(host::LiveAllocations(), 1u);

  // AllocationCount counts calls, rejected ones included: the two successful allocations plus this
  // null-out-pointer call make 3.
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 16, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(host::AllocationCount(), 3u);
  EXPECT_EQ(bs()->FreePool(p), EFI_SUCCESS);
}

TEST_F(HostFirmware, AllocationFailureInjection) {
  // Expected outcome of calls 1..5 for each way of arming a failure.
  struct Case {
    const char *name;
    std::function<void()> arm;
    std::vector<bool> succeeds;
  } cases[] = {
      {"nth", [] { host::FailAllocation(2); }, {true, false, true, true, true}},
      {"two nths",
       [] {
         // Single-call arms accumulate, so both call 1 and call 4 fail.
         host::FailAllocation(1);
         host::FailAllocation(4);
       },
       {false, true, true, false, true}},
      {"from nth", [] { host::FailAllocationsFrom(3); }, {true, true, false, false, false}},
      {"cleared",
       [] {
         // ClearAllocationFailures drops both the single-call arm and the from-call arm.
         host::FailAllocation(1);
         host::FailAllocationsFrom(2);
         host::ClearAllocationFailures();
       },
       {true, true, true, true, true}},
  };
  for (const Case &c : cases) {
    // Resetting between cases restarts call numbering at 1 and clears the arms left by the
    // previous case.
    host::ResetFirmware();
    c.arm();
    for (size_t i = 0; i < c.succeeds.size(); i++) {
      // The out-pointer starts as a sentinel so the test can prove that a failed allocation leaves
      // it untouched.
      void *sentinel = reinterpret_cast<void *>(0x1234);
      void *p = sentinel;
      EFI_STATUS status = bs()->AllocatePool(EfiBootServicesData, 32, &p);
      if (c.succeeds[i]) {
        EXPECT_EQ(status, EFI_SUCCESS) << c.name << " call " << i + 1;
        // Successful blocks are freed at once so that LiveAllocations is zero at the end of every
        // case.
        bs()->FreePool(p);
      } else {
        EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << c.name << " call " << i + 1;
        EXPECT_EQ(p, sentinel) << c.name << " call " << i + 1;
      }
    }
    // The injected failures still count as calls, so the total is five in every case.
    EXPECT_EQ(host::AllocationCount(), c.succeeds.size()) << c.name;
    EXPECT_EQ(host::LiveAllocations(), 0u) << c.name;
  }
}

TEST_F(HostFirmware, PoolHoldsFreedMemoryBackThenReusesIt) {
  void *first = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 256, &first), EFI_SUCCESS);
  ASSERT_EQ(bs()->FreePool(first), EFI_SUCCESS);
  void *second = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 256, &second), EFI_SUCCESS);
  // Freed memory is held back, so a stale pointer to the first block does not alias the second,
  // and ASan can still flag a use after free.
  EXPECT_NE(first, second) << "freed memory must not come straight back";
  ASSERT_EQ(bs()->FreePool(second), EFI_SUCCESS);

  // Far more than the arena holds, one block at a time: only reuse makes it fit.
  const UINTN size = 2 << 20;
  // 600 blocks of 2 MiB add up to 1200 MiB. Each one is freed before the next is taken, so the
  // loop only passes if held-back memory is eventually handed out again.
  for (int i = 0; i < 600; i++) {
    void *p = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, size, &p), EFI_SUCCESS) << i;
    ASSERT_EQ(bs()->FreePool(p), EFI_SUCCESS);
  }
}

TEST_F(HostFirmware, AsanCatchesOverrunAndUseAfterFree) {
#ifndef HOST_TEST_ASAN
  GTEST_SKIP() << "only meaningful with AddressSanitizer";
#else
  // Writing index 13 of a 13-byte block touches the first byte past its end. EXPECT_DEATH runs the
  // block in a separate process, so the leak and the crash do not touch this process's firmware
  // state.
  EXPECT_DEATH(
      {
        void *p = nullptr;
        bs()->AllocatePool(EfiBootServicesData, 13, &p);
        static_cast<volatile UINT8 *>(p)[13] = 1;
      },
      "AddressSanitizer");
  // Reading from the block after FreePool must be reported, because freed pool memory stays
  // poisoned while it is held back.
  EXPECT_DEATH(
      {
        void *p = nullptr;
        bs()->AllocatePool(EfiBootServicesData, 64, &p);
        bs()->FreePool(p);
        (void)static_cast<volatile UINT8 *>(p)[0];
      },
      "AddressSanitizer");
#endif
}

// ---- Task priority ----------------------------------------------------------------

TEST_F(HostFirmware, TplRaiseRestoreAndHighestSeen) {
  // Reset leaves the level at TPL_APPLICATION.
  EXPECT_EQ(host::CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  // RaiseTPL returns the previous level, and that value is what RestoreTPL expects back.
  EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(old, static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(host::CurrentTpl(), static_cast<EFI_TPL>(TPL_NOTIFY));
  bs()->RestoreTPL(old);
  EXPECT_EQ(host::CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  // HighestTplSeen keeps the peak after the level drops again. ResetHighestTplSeen sets the peak
  // back to the current level, not to zero.
  EXPECT_EQ(host::HighestTplSeen(), static_cast<EFI_TPL>(TPL_NOTIFY));
  host::ResetHighestTplSeen();
  EXPECT_EQ(host::HighestTplSeen(), static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(host::TplViolations(), 0u);
}

// Each case breaks exactly one TPL rule. Counting exactly one violation after a fresh reset shows
// that SetTpl, used only to stage a level, is never counted itself.
TEST_F(HostFirmware, TplContractBreachesAreCounted) {
  struct Case {
    const char *name;
    std::function<void(EFI_BOOT_SERVICES *)> act;
  } cases[] = {
      {"raise to a lower level",
       [](EFI_BOOT_SERVICES *b) {
         host::SetTpl(TPL_NOTIFY);
         b->RaiseTPL(TPL_CALLBACK);
       }},
      {"restore to a higher level",
       [](EFI_BOOT_SERVICES *b) {
         host::SetTpl(TPL_CALLBACK);
         b->RestoreTPL(TPL_NOTIFY);
       }},
      {"pool above TPL_NOTIFY",
       [](EFI_BOOT_SERVICES *b) {
         // Allocating at TPL_HIGH_LEVEL is the breach. The level is lowered before FreePool so the
         // free does not add a second violation.
         host::SetTpl(TPL_HIGH_LEVEL);
         void *p = nullptr;
         b->AllocatePool(EfiBootServicesData, 8, &p);
         host::SetTpl(TPL_APPLICATION);
         b->FreePool(p);
       }},
      {"connect above TPL_CALLBACK",
       [](EFI_BOOT_SERVICES *b) {
         host::SetTpl(TPL_NOTIFY);
         // Handles()[0] is the Unicode Collation handle present after reset. The call must be
         // counted as a violation whatever ConnectController returns.
         b->ConnectController(host::Handles()[0], nullptr, nullptr, FALSE);
       }},
      {"disk read above TPL_CALLBACK",
       [](EFI_BOOT_SERVICES *) {
         // The disk is added while still at TPL_APPLICATION, so only the read at TPL_NOTIFY
         // counts.
         host::Disk *d = host::AddDisk(std::vector<UINT8>(512));
         UINT8 byte;
         host::SetTpl(TPL_NOTIFY);
         d->DiskIo()->ReadDisk(d->DiskIo(), d->MediaId(), 0, 1, &byte);
       }},
  };
  for (const Case &c : cases) {
    host::ResetFirmware();
    c.act(bs());
    EXPECT_EQ(host::TplViolations(), 1u) << c.name;
  }
  // Levels within the limits are fine.
  host::ResetFirmware();
  // Raising to the current level is not a lowering, and pool use at TPL_CALLBACK is within the
  // limit, so none of these calls counts.
  host::SetTpl(TPL_CALLBACK);
  EFI_TPL old = bs()->RaiseTPL(TPL_CALLBACK);
  void *p = nullptr;
  bs()->AllocatePool(EfiBootServicesData, 8, &p);
  bs()->FreePool(p);
  bs()->RestoreTPL(old);
  EXPECT_EQ(host::TplViolations(), 0u);
}

// ---- Handle database ---------------------------------------------------------------

TEST_F(HostFirmware, OpenByDriverIsExclusiveUntilClosed) {
  EFI_HANDLE ctrl = Controller();
  EFI_HANDLE a = host::CreateImageHandle();
  EFI_HANDLE b = host::CreateImageHandle();

  void *iface = nullptr;
  // The first BY_DRIVER open by agent a succeeds and returns the installed interface.
  EXPECT_EQ(Open(ctrl, a, EFI_OPEN_PROTOCOL_BY_DRIVER, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gInterfaceA);
  iface = nullptr;
  // A repeat BY_DRIVER open by the same agent reports EFI_ALREADY_STARTED, yet still fills in the
  // interface.
  EXPECT_EQ(Open(ctrl, a, EFI_OPEN_PROTOCOL_BY_DRIVER, &iface), EFI_ALREADY_STARTED);
  EXPECT_EQ(iface, &gInterfaceA);

  void *sentinel = reinterpret_cast<void *>(0x1234);
  // While a holds the protocol BY_DRIVER, every BY_DRIVER or EXCLUSIVE form from b is refused, and
  // b's out-pointer keeps its sentinel.
  for (UINT32 attributes : {UINT32(EFI_OPEN_PROTOCOL_BY_DRIVER),
                            UINT32(EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
                            UINT32(EFI_OPEN_PROTOCOL_EXCLUSIVE)}) {
    iface = sentinel;
    EXPECT_EQ(Open(ctrl, b, attributes, &iface), EFI_ACCESS_DENIED) << attributes;
    EXPECT_EQ(iface, sentinel) << attributes;
  }
  // GET_PROTOCOL is not blocked by the holder and leaves a record of its own.
  EXPECT_EQ(Open(ctrl, b, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  // OpenRecordCount filters by attribute and, when given one, by agent.
  EXPECT_EQ(host::OpenRecordCount(ctrl, kGuidA, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
  EXPECT_EQ(host::OpenRecordCount(ctrl, kGuidA, EFI_OPEN_PROTOCOL_BY_DRIVER, b), 0u);
  EXPECT_EQ(host::OpenRecordCount(ctrl, kGuidA, EFI_OPEN_PROTOCOL_GET_PROTOCOL, b), 1u);

  // Closing removes a's only record. A second close finds nothing and returns EFI_NOT_FOUND.
  EXPECT_EQ(bs()->CloseProtocol(ctrl, &kGuidA, a, ctrl), EFI_SUCCESS);
  EXPECT_EQ(bs()->CloseProtocol(ctrl, &kGuidA, a, ctrl), EFI_NOT_FOUND);
  EXPECT_EQ(host::OpenRecordCount(ctrl, kGuidA, EFI_OPEN_PROTOCOL_BY_DRIVER), 0u);
  EXPECT_EQ(Open(ctrl, b, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);

  // An exclusive holder shuts out every other driver.
  EXPECT_EQ(bs()->CloseProtocol(ctrl, &kGuidA, b, ctrl), EFI_SUCCESS);
  // b holds it EXCLUSIVE now, so a's BY_DRIVER attempt is refused.
  EXPECT_EQ(Open(ctrl, b, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  EXPECT_EQ(Open(ctrl, a, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ACCESS_DENIED);
}

TEST_F(HostFirmware, OpenAndCloseProtocolParameterChecks) {
  EFI_HANDLE ctrl = Controller();
  EFI_HANDLE agent = host::CreateImageHandle();
  // Removing the only protocol from a handle deletes the handle, which turns this one stale.
  EFI_HANDLE stale = Controller();
  ASSERT_EQ(bs()->UninstallProtocolInterface(stale, &kGuidA, &gInterfaceA), EFI_SUCCESS);
  void *iface = nullptr;

  // Each row is one OpenProtocol call and the status it must return. All rows run against the same
  // handles, so no row may leave a record.
  struct Case {
    const char *name;
    EFI_HANDLE handle;
    EFI_GUID *guid;
    void **iface;
    EFI_HANDLE agent;
    EFI_HANDLE controller;
    UINT32 attributes;
    EFI_STATUS expected;
  } cases[] = {
      {"stale handle", stale, &kGuidA, &iface, agent, ctrl, EFI_OPEN_PROTOCOL_GET_PROTOCOL,
       EFI_INVALID_PARAMETER},
      {"protocol absent", ctrl, &kGuidB, &iface, agent, ctrl, EFI_OPEN_PROTOCOL_GET_PROTOCOL,
       EFI_UNSUPPORTED},
      {"no interface pointer", ctrl, &kGuidA, nullptr, agent, ctrl,
       EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_INVALID_PARAMETER},
      {"test needs no pointer", ctrl, &kGuidA, nullptr, agent, ctrl,
       EFI_OPEN_PROTOCOL_TEST_PROTOCOL, EFI_SUCCESS},
      {"test of absent protocol", ctrl, &kGuidB, nullptr, agent, ctrl,
       EFI_OPEN_PROTOCOL_TEST_PROTOCOL, EFI_UNSUPPORTED},
      {"by driver without agent", ctrl, &kGuidA, &iface, nullptr, ctrl,
       EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_INVALID_PARAMETER},
      {"by driver with stale controller", ctrl, &kGuidA, &iface, agent, stale,
       EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_INVALID_PARAMETER},
      {"child of itself", ctrl, &kGuidA, &iface, agent, ctrl,
       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, EFI_INVALID_PARAMETER},
      {"no attributes", ctrl, &kGuidA, &iface, agent, ctrl, 0, EFI_INVALID_PARAMETER},
      {"mixed attributes", ctrl, &kGuidA, &iface, agent, ctrl,
       EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(bs()->OpenProtocol(c.handle, c.guid, c.iface, c.agent, c.controller, c.attributes),
              c.expected)
        << c.name;
  }
  // None of the opens above left a record: they failed or only tested.
  EXPECT_EQ(host::OpenRecordCount(ctrl, kGuidA, 0xFFFFFFFF), 0u);

  // CloseProtocol reports a stale agent or a stale handle as EFI_INVALID_PARAMETER. It reports an
  // absent protocol, or a protocol with no record for that agent, as EFI_NOT_FOUND.
  EXPECT_EQ(bs()->CloseProtocol(ctrl, &kGuidA, stale, ctrl), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->CloseProtocol(stale, &kGuidA, agent, ctrl), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->CloseProtocol(ctrl, &kGuidB, agent, ctrl), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->CloseProtocol(ctrl, &kGuidA, agent, ctrl), EFI_NOT_FOUND);
}

TEST_F(HostFirmware, UninstallRefusedWhileOpenedByDriver) {
  EFI_HANDLE ctrl = Controller();
  EFI_HANDLE driver = host::CreateImageHandle();
  EFI_HANDLE reader = host::CreateImageHandle();
  ASSERT_EQ(Open(ctrl, driver, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  ASSERT_EQ(Open(ctrl, reader, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);

  // A BY_DRIVER record blocks uninstalling with EFI_ACCESS_DENIED. The multiple-interface form
  // reports the same refusal as EFI_INVALID_PARAMETER.
  EXPECT_EQ(bs()->UninstallProtocolInterface(ctrl, &kGuidA, &gInterfaceA), EFI_ACCESS_DENIED);
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(ctrl, &kGuidA, &gInterfaceA, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(host::HasProtocol(ctrl, kGuidA));

  ASSERT_EQ(bs()->CloseProtocol(ctrl, &kGuidA, driver, ctrl), EFI_SUCCESS);
  // Uninstall needs both the GUID and the exact installed interface; a mismatch in either returns
  // EFI_NOT_FOUND.
  EXPECT_EQ(bs()->UninstallProtocolInterface(ctrl, &kGuidA, &gInterfaceB), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->UninstallProtocolInterface(ctrl, &kGuidB, &gInterfaceA), EFI_NOT_FOUND);
  // The GET_PROTOCOL record does not stand in the way; the emptied handle goes.
  EXPECT_EQ(bs()->UninstallProtocolInterface(ctrl, &kGuidA, &gInterfaceA), EFI_SUCCESS);
  // Once its last protocol is gone, the handle no longer exists, so later calls on it return
  // EFI_INVALID_PARAMETER.
  EXPECT_FALSE(host::IsValidHandle(ctrl));
  EXPECT_EQ(Open(ctrl, reader, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->UninstallProtocolInterface(ctrl, &kGuidA, &gInterfaceA),
            EFI_INVALID_PARAMETER);
}

TEST_F(HostFirmware, MultipleInstallAndUninstallAreAllOrNothing) {
  size_t handles = host::HandleCount();
  EFI_HANDLE h = nullptr;
  // The same GUID twice in one list is rejected before any handle is created: h stays null and the
  // handle count is unchanged.
  EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(&h, &kGuidA, &gInterfaceA, &kGuidA,
                                                    &gInterfaceB, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(host::HandleCount(), handles);

  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&h, &kGuidA, &gInterfaceA, &kGuidB,
                                                    &gInterfaceB, nullptr),
            EFI_SUCCESS);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(host::HandleCount(), handles + 1);
  EXPECT_EQ(host::Interface(h, kGuidB), &gInterfaceB);

  // kGuidC would fit, kGuidB is already there: neither goes on.
  EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(&h, &kGuidC, &gInterfaceC, &kGuidB,
                                                    &gInterfaceB, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_FALSE(host::HasProtocol(h, kGuidC));

  // kGuidA would come off, kGuidB names the wrong interface: neither comes off.
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(h, &kGuidA, &gInterfaceA, &kGuidB,
                                                      &gInterfaceC, nullptr),
            EFI_INVALID_PARAMETER);
  // Both protocols are still on the handle, so the valid kGuidA pair was not removed on its own.
  EXPECT_EQ(host::ProtocolCount(h), 2u);

  // Removing both protocols removes the handle as well, which brings the handle count back.
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(h, &kGuidA, &gInterfaceA, &kGuidB,
                                                      &gInterfaceB, nullptr),
            EFI_SUCCESS);
  EXPECT_FALSE(host::IsValidHandle(h));
  EXPECT_EQ(host::HandleCount(), handles);
}

TEST_F(HostFirmware, LocateHandleBufferAndLocateProtocol) {
  // The handles are created in the order first, other (kGuidB only), second. The buffer lists the
  // two kGuidA handles in that order.
  EFI_HANDLE first = Controller();
  EFI_HANDLE other = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&other, &kGuidB, EFI_NATIVE_INTERFACE, &gInterfaceB),
            EFI_SUCCESS);
  EFI_HANDLE second = Controller();

  UINTN count = 0;
  EFI_HANDLE *buffer = nullptr;
  // The buffer is a live pool block, so the caller must return it with FreePool.
  ASSERT_EQ(bs()->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(buffer[0], first);
  EXPECT_EQ(buffer[1], second);
  EXPECT_TRUE(host::IsLiveBlock(buffer));
  EXPECT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);

  // AllHandles also counts the Unicode Collation handle made by the reset.
  ASSERT_EQ(bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &buffer), EFI_SUCCESS);
  EXPECT_EQ(count, host::HandleCount());
  EXPECT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);

  // When no handle matches, count is zeroed and buffer nulled, and no pool block is left behind.
  EXPECT_EQ(bs()->LocateHandleBuffer(ByProtocol, &kGuidC, nullptr, &count, &buffer),
            EFI_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(host::LiveAllocations(), 0u);

  void *iface = nullptr;
  // LocateProtocol returns the interface on the earliest kGuidA handle, first.
  EXPECT_EQ(bs()->LocateProtocol(&kGuidA, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gInterfaceA);
  EXPECT_EQ(bs()->LocateProtocol(&gEfiUnicodeCollationProtocolGuid, nullptr, &iface),
            EFI_SUCCESS);
  EXPECT_EQ(iface, host::Interface(host::Handles()[0], gEfiUnicodeCollationProtocolGuid));

  // ResetFirmware(false) skips installing Unicode Collation, which leaves no handles at all.
  host::ResetFirmware(false);
  EXPECT_EQ(bs()->LocateProtocol(&gEfiUnicodeCollationProtocolGuid, nullptr, &iface),
            EFI_NOT_FOUND);
  EXPECT_EQ(host::HandleCount(), 0u);
}

TEST_F(HostFirmware, InjectedCallFailuresHaveNoSideEffects) {
  EFI_HANDLE ctrl = Controller();
  EFI_HANDLE agent = host::CreateImageHandle();

  // FailCall makes the nth call to one service return the given status. Here the GET_PROTOCOL open
  // is call 1, so the BY_DRIVER open is the one that fails.
  host::FailCall(host::Service::OpenProtocol, 2, EFI_DEVICE_ERROR);
  void *sentinel = reinterpret_cast<void *>(0x1234);
  void *iface = sentinel;
  EXPECT_EQ(Open(ctrl, agent, EFI_OPEN_PROTOCOL_GET_PROTOCOL, &iface), EFI_SUCCESS);
  iface = sentinel;
  // The injected failure has no side effect: the out-pointer keeps its sentinel and no record is
  // made.
  EXPECT_EQ(Open(ctrl, agent, EFI_OPEN_PROTOCOL_BY_DRIVER, &iface), EFI_DEVICE_ERROR);
  EXPECT_EQ(iface, sentinel);
  EXPECT_EQ(host::OpenRecordCount(ctrl, kGuidA, EFI_OPEN_PROTOCOL_BY_DRIVER), 0u);
  EXPECT_EQ(Open(ctrl, agent, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);

  // The failed close keeps the record, so the next close still finds it and succeeds.
  host::FailCall(host::Service::CloseProtocol, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(bs()->CloseProtocol(ctrl, &kGuidA, agent, ctrl), EFI_DEVICE_ERROR);
  EXPECT_EQ(host::OpenRecordCount(ctrl, kGuidA, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
  EXPECT_EQ(bs()->CloseProtocol(ctrl, &kGuidA, agent, ctrl), EFI_SUCCESS);

  size_t handles = host::HandleCount();
  // The failing install neither creates a handle nor writes h.
  host::FailCall(host::Service::InstallMultiple, 1, EFI_OUT_OF_RESOURCES);
  EFI_HANDLE h = nullptr;
  EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(&h, &kGuidB, &gInterfaceB, nullptr),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(host::HandleCount(), handles);

  host::FailCall(host::Service::LocateProtocol, 1, EFI_NOT_FOUND);
  // ClearCallFailures drops the pending LocateProtocol arm before it fires.
  host::ClearCallFailures();
  EXPECT_EQ(bs()->LocateProtocol(&kGuidA, nullptr, &iface), EFI_SUCCESS);
}

// ---- Driver connection ---------------------------------------------------------------

// A minimal driver that takes controllers carrying kGuidA.
struct FakeDriver {
  // binding must stay the first member, because FakeOf casts a binding pointer back to the
  // FakeDriver that contains it.
  EFI_DRIVER_BINDING_PROTOCOL binding;
  // starts counts only the Starts that obtained kGuidA BY_DRIVER.
  int starts = 0;
  std::vector<UINTN> stops;  // NumberOfChildren of each Stop
  // When stopStatus is an error, Stop returns it without closing anything, so the driver keeps the
  // controller.
  EFI_STATUS stopStatus = EFI_SUCCESS;
};

FakeDriver *FakeOf(EFI_DRIVER_BINDING_PROTOCOL *This) {
  return reinterpret_cast<FakeDriver *>(This);
}

// TEST_PROTOCOL leaves no record and accepts a null interface pointer, so Supported only checks
// that kGuidA is present.
EFI_STATUS EFIAPI FakeSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                EFI_DEVICE_PATH_PROTOCOL *) {
  return host::BootServices()->OpenProtocol(Controller, &kGuidA, nullptr,
                                            This->DriverBindingHandle, Controller,
                                            EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// Once one fake holds kGuidA BY_DRIVER, another fake's Start gets EFI_ACCESS_DENIED and does not
// add to its count.
EFI_STATUS EFIAPI FakeStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *) {
  void *iface = nullptr;
  EFI_STATUS status = host::BootServices()->OpenProtocol(
      Controller, &kGuidA, &iface, This->DriverBindingHandle, Controller,
      EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(status)) {
    FakeOf(This)->starts++;
  }
  return status;
}

// NumberOfChildren is recorded even when the injected status makes Stop fail.
EFI_STATUS EFIAPI FakeStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                           UINTN NumberOfChildren, EFI_HANDLE *) {
  FakeOf(This)->stops.push_back(NumberOfChildren);
  if (EFI_ERROR(FakeOf(This)->stopStatus)) {
    return FakeOf(This)->stopStatus;
  }
  return host::BootServices()->CloseProtocol(Controller, &kGuidA, This->DriverBindingHandle,
                                             Controller);
}

EFI_HANDLE InstallFake(FakeDriver *fake) {
  EFI_HANDLE image = host::CreateImageHandle();
  // The fields are Supported, Start, Stop, version 0x10, ImageHandle and DriverBindingHandle, the
  // last two both the image. Because image is non-null, the binding is added to the image's
  // existing handle.
  fake->binding = {FakeSupported, FakeStart, FakeStop, 0x10, image, image};
  EXPECT_EQ(host::BootServices()->InstallProtocolInterface(&image, &gEfiDriverBindingProtocolGuid,
                                                           EFI_NATIVE_INTERFACE, &fake->binding),
            EFI_SUCCESS);
  return image;
}

TEST_F(HostFirmware, ConnectAndDisconnectThroughDriverBinding) {
  FakeDriver first, second;
  EFI_HANDLE firstImage = InstallFake(&first);
  InstallFake(&second);
  EFI_HANDLE ctrl = Controller();
  EFI_HANDLE bare = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&bare, &kGuidB, EFI_NATIVE_INTERFACE, &gInterfaceB),
            EFI_SUCCESS);

  // Both support it; the first to start holds it BY_DRIVER, so the second fails.
  EXPECT_EQ(bs()->ConnectController(ctrl, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Only the first fake started. The second fake's Start was refused, so its count stays zero.
  EXPECT_EQ(first.starts, 1);
  EXPECT_EQ(second.starts, 0);
  EXPECT_EQ(host::OpenRecordCount(ctrl, kGuidA, EFI_OPEN_PROTOCOL_BY_DRIVER, firstImage), 1u);
  // No driver supports a handle without kGuidA, so ConnectController returns EFI_NOT_FOUND.
  EXPECT_EQ(bs()->ConnectController(bare, nullptr, nullptr, FALSE), EFI_NOT_FOUND);

  // A failing Stop is reported and leaves the driver in place.
  first.stopStatus = EFI_DEVICE_ERROR;
  // The Stop status is passed back to the caller, and the BY_DRIVER record stays.
  EXPECT_EQ(bs()->DisconnectController(ctrl, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(host::OpenRecordCount(ctrl, kGuidA, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
  first.stopStatus = EFI_SUCCESS;
  EXPECT_EQ(bs()->DisconnectController(ctrl, nullptr, nullptr), EFI_SUCCESS);
  // Stop ran twice, once failing and once succeeding, each time with zero children.
  EXPECT_EQ(first.stops, (std::vector<UINTN>{0, 0}));
  EXPECT_EQ(host::OpenRecordCount(ctrl, kGuidA, EFI_OPEN_PROTOCOL_BY_DRIVER), 0u);

  // Nothing managing it: success without a Stop.
  EXPECT_EQ(bs()->DisconnectController(ctrl, nullptr, nullptr), EFI_SUCCESS);
  // The third disconnect found no driver managing the controller, so it called no Stop.
  EXPECT_EQ(first.stops.size(), 2u);
  EXPECT_TRUE(second.stops.empty());

  // Naming the driver connects only that one.
  EFI_HANDLE only[] = {second.binding.DriverBindingHandle, nullptr};
  // The driver list is null-terminated, and only the named driver is tried.
  EXPECT_EQ(bs()->ConnectController(ctrl, only, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(second.starts, 1);
  EXPECT_EQ(first.starts, 1);
  // Naming a driver that does not manage the controller succeeds without calling any Stop.
  EXPECT_EQ(bs()->DisconnectController(ctrl, firstImage, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(second.stops.empty());

  EFI_HANDLE stale = Controller();
  ASSERT_EQ(bs()->UninstallProtocolInterface(stale, &kGuidA, &gInterfaceA), EFI_SUCCESS);
  // A stale controller is rejected by both calls.
  EXPECT_EQ(bs()->ConnectController(stale, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->DisconnectController(stale, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// ---- Images ----------------------------------------------------------------------------

int gUnloadCalls;
// gUnloadCalls counts calls so the test can see that UnloadImage went through the image's Unload
// function.
EFI_STATUS EFIAPI FakeUnload(EFI_HANDLE) {
  gUnloadCalls++;
  return EFI_SUCCESS;
}

TEST_F(HostFirmware, ImageHandlesAndUnload) {
  EFI_HANDLE image = host::CreateImageHandle();
  // CreateImageHandle installs a Loaded Image protocol with revision 0x1000 that points at the
  // simulated system table.
  EFI_LOADED_IMAGE_PROTOCOL *loaded = host::LoadedImage(image);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->Revision, 0x1000u);
  EXPECT_EQ(loaded->SystemTable, host::SystemTable());
  EXPECT_EQ(host::SystemTable()->BootServices, bs());

  // With no Unload function, UnloadImage returns EFI_UNSUPPORTED and the handle survives.
  EXPECT_EQ(host::UnloadImage(image), EFI_UNSUPPORTED);
  gUnloadCalls = 0;
  loaded->Unload = FakeUnload;
  // After a successful Unload the image handle is deleted, so a second unload is rejected.
  EXPECT_EQ(host::UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(gUnloadCalls, 1);
  EXPECT_FALSE(host::IsValidHandle(image));
  EXPECT_EQ(host::UnloadImage(image), EFI_INVALID_PARAMETER);
}

// ---- Disks -------------------------------------------------------------------------------

TEST_F(HostFirmware, DiskReadsAreCheckedAndLogged) {
  // 4096 bytes in 512-byte blocks give 8 blocks, so LastBlock is 7.
  std::vector<UINT8> image = Pattern(4096);
  host::Disk *disk = host::AddDisk(image);
  ASSERT_NE(disk, nullptr);
  EFI_DISK_IO_PROTOCOL *io = disk->DiskIo();
  EXPECT_EQ(host::Interface(disk->Handle(), gEfiDiskIoProtocolGuid), io);
  EXPECT_EQ(host::Interface(disk->Handle(), gEfiBlockIoProtocolGuid), disk->BlockIo());
  EFI_BLOCK_IO_MEDIA *media = disk->BlockIo()->Media;
  EXPECT_TRUE(media->MediaPresent && media->ReadOnly && media->LogicalPartition);
  EXPECT_EQ(media->BlockSize, 512u);
  EXPECT_EQ(media->LastBlock, 7u);

  UINT8 buf[600];
  // Media id 1 matches this disk; the "other medium" row uses 2 and gets EFI_MEDIA_CHANGED.
  ASSERT_EQ(io->ReadDisk(io, 1, 1000, 600, buf), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(buf, image.data() + 1000, 600), 0);
  // A zero-length read at exactly the end succeeds even with a null buffer.
  EXPECT_EQ(io->ReadDisk(io, 1, 4096, 0, nullptr), EFI_SUCCESS);

  // Each row checks one way a read can be refused. In the wrap row, 10 + (2^64 - 6) wraps around
  // to 4, which would pass a plain end-less-than-size check.
  struct Case {
    const char *name;
    UINT32 mediaId;
    UINT64 offset;
    UINTN size;
    void *buffer;
    EFI_STATUS expected;
  } cases[] = {
      {"past the end", 1, 4000, 97, buf, EFI_INVALID_PARAMETER},
      {"starts past the end", 1, 4097, 0, buf, EFI_INVALID_PARAMETER},
      {"end wraps around", 1, 10, ~0ULL - 5, buf, EFI_INVALID_PARAMETER},
      {"no buffer", 1, 0, 16, nullptr, EFI_INVALID_PARAMETER},
      {"other medium", 2, 0, 16, buf, EFI_MEDIA_CHANGED},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(io->ReadDisk(io, c.mediaId, c.offset, c.size, c.buffer), c.expected) << c.name;
  }

  EFI_BLOCK_IO_PROTOCOL *blocks = disk->BlockIo();
  // LBA 2 times 512 is byte offset 1024.
  ASSERT_EQ(blocks->ReadBlocks(blocks, 1, 2, 512, buf), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(buf, image.data() + 1024, 512), 0);
  // ReadBlocks needs a length that is a whole number of blocks; 100 bytes is not.
  EXPECT_EQ(blocks->ReadBlocks(blocks, 1, 0, 100, buf), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(blocks->ReadBlocks(blocks, 1, 8, 512, buf), EFI_INVALID_PARAMETER);
  // LBA 7 is the last block, and 1024 bytes would run one block past it.
  EXPECT_EQ(blocks->ReadBlocks(blocks, 1, 7, 1024, buf), EFI_INVALID_PARAMETER);

  const std::vector<host::ReadRecord> &reads = disk->Reads();
  // Every call is logged, failures included: 2 DiskIo reads, 5 rows and 4 ReadBlocks make 11.
  // Index 6 is the "other medium" row and index 7 the first ReadBlocks, logged in bytes.
  ASSERT_EQ(disk->ReadCount(), 11u);
  EXPECT_EQ(reads[0].offset, 1000u);
  EXPECT_EQ(reads[0].length, 600u);
  EXPECT_EQ(reads[0].status, EFI_SUCCESS);
  EXPECT_FALSE(reads[0].blockIo);
  EXPECT_EQ(reads[6].status, EFI_MEDIA_CHANGED);
  EXPECT_EQ(reads[7].offset, 1024u);
  EXPECT_TRUE(reads[7].blockIo);
  disk->ClearReads();
  EXPECT_EQ(disk->ReadCount(), 0u);
  EXPECT_EQ(host::TplViolations(), 0u);
}

TEST_F(HostFirmware, DiskReadFailureInjection) {
  host::Disk *disk = host::AddDisk(Pattern(1024));
  EFI_DISK_IO_PROTOCOL *io = disk->DiskIo();
  // In each case the listed reads must fail or succeed in turn. The second case passing shows that
  // the failure count restarts with each clear or arm; otherwise its reads would be the disk's
  // fifth to eighth.
  struct Case {
    const char *name;
    std::function<void()> arm;
    std::vector<EFI_STATUS> results;
  } cases[] = {
      {"nth", [disk] { disk->FailRead(2, EFI_DEVICE_ERROR); },
       {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS}},
      {"from nth", [disk] { disk->FailReadsFrom(3, EFI_NO_MEDIA); },
       {EFI_SUCCESS, EFI_SUCCESS, EFI_NO_MEDIA, EFI_NO_MEDIA}},
      {"cleared",
       [disk] {
         disk->FailRead(1, EFI_DEVICE_ERROR);
         disk->ClearReadFailures();
       },
       {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS}},
  };
  for (const Case &c : cases) {
    disk->ClearReadFailures();
    c.arm();
    for (size_t i = 0; i < c.results.size(); i++) {
      // The buffer is prefilled with 9s so that any copy made by a failed read would show.
      UINT8 buf[4] = {9, 9, 9, 9};
      EXPECT_EQ(io->ReadDisk(io, disk->MediaId(), 4, sizeof buf, buf), c.results[i])
          << c.name << " read " << i + 1;
      if (EFI_ERROR(c.results[i])) {
        EXPECT_EQ(buf[0], 9) << c.name << ": a failed read copies nothing";
      }
      // A failed read is still logged, with its injected status.
      EXPECT_EQ(disk->Reads().back().status, c.results[i]) << c.name;
    }
  }
}

TEST_F(HostFirmware, DiskMediumExchangeAndRemoval) {
  host::DiskOptions options;
  options.removable = true;
  host::Disk *disk = host::AddDisk(std::vector<UINT8>(1024, 0x11), options);
  EFI_DISK_IO_PROTOCOL *io = disk->DiskIo();
  EXPECT_TRUE(disk->BlockIo()->Media->RemovableMedia);
  UINT32 oldId = disk->MediaId();
  // Exchanging the medium raises MediaId by one and recomputes LastBlock: 2048/512 - 1 = 3.
  disk->ExchangeMedium(std::vector<UINT8>(2048, 0x22));
  EXPECT_EQ(disk->MediaId(), oldId + 1);
  EXPECT_EQ(disk->BlockIo()->Media->LastBlock, 3u);

  UINT8 byte = 0;
  // The old media id no longer matches, so the read reports EFI_MEDIA_CHANGED.
  EXPECT_EQ(io->ReadDisk(io, oldId, 0, 1, &byte), EFI_MEDIA_CHANGED);
  EXPECT_EQ(io->ReadDisk(io, disk->MediaId(), 2047, 1, &byte), EFI_SUCCESS);
  EXPECT_EQ(byte, 0x22);

  disk->RemoveMedium();
  EXPECT_FALSE(disk->BlockIo()->Media->MediaPresent);
  EXPECT_EQ(io->ReadDisk(io, disk->MediaId(), 0, 1, &byte), EFI_NO_MEDIA);
  // With no medium present, EFI_NO_MEDIA is returned even for a stale media id.
  EXPECT_EQ(io->ReadDisk(io, oldId, 0, 1, &byte), EFI_NO_MEDIA);
  EXPECT_EQ(disk->BlockIo()->ReadBlocks(disk->BlockIo(), disk->MediaId(), 0, 512, &byte),
            EFI_NO_MEDIA);
}

TEST_F(HostFirmware, DiskRefusesWrites) {
  host::Disk *disk = host::AddDisk(std::vector<UINT8>(1024, 0x33));
  UINT8 data[512] = {};
  EXPECT_EQ(disk->DiskIo()->WriteDisk(disk->DiskIo(), disk->MediaId(), 0, 16, data),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(disk->BlockIo()->WriteBlocks(disk->BlockIo(), disk->MediaId(), 0, 512, data),
            EFI_WRITE_PROTECTED);
  // Both refused writes are counted, and the image is left unchanged.
  EXPECT_EQ(disk->WriteAttempts(), 2u);
  EXPECT_EQ(disk->Image()[0], 0x33);
}

TEST_F(HostFirmware, FileBackedDiskPresentsAWindow) {
  // The image file is written into the directory named by QUVEXT_TEST_WORK_DIR, which is created
  // if absent.
  std::filesystem::path dir = QUVEXT_TEST_WORK_DIR;
  std::filesystem::create_directories(dir);
  std::string path = (dir / "host_firmware_window.img").string();
  std::vector<UINT8> bytes = Pattern(8192);
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);

  // This is a window of 2048 bytes starting at file offset 1024. Disk offset 1536 maps to file
  // offset 2560, and LastBlock is 2048/512 - 1 = 3.
  host::Disk *disk = host::AddDiskFromFile(path, 1024, 2048);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->Size(), 2048u);
  EXPECT_EQ(disk->BlockIo()->Media->LastBlock, 3u);
  EFI_DISK_IO_PROTOCOL *io = disk->DiskIo();
  UINT8 buf[512];
  ASSERT_EQ(io->ReadDisk(io, 1, 1536, 512, buf), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(buf, bytes.data() + 2560, 512), 0);
  // 1537 + 512 = 2049 is one byte past the window.
  EXPECT_EQ(io->ReadDisk(io, 1, 1537, 512, buf), EFI_INVALID_PARAMETER);

  // With no length given, the window runs to the end of the file: 8192 - 4096 = 4096.
  host::Disk *rest = host::AddDiskFromFile(path, 4096);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->Size(), 4096u);

  // A window reaching past the file's 8192 bytes, an offset past its end, or a missing file each
  // give a null disk.
  EXPECT_EQ(host::AddDiskFromFile(path, 4096, 4097), nullptr);
  EXPECT_EQ(host::AddDiskFromFile(path, 8193), nullptr);
  EXPECT_EQ(host::AddDiskFromFile((dir / "missing.img").string()), nullptr);
  std::filesystem::remove(path);
}

TEST_F(HostFirmware, RemoveDiskStopsDriversAndWithdrawsProtocols) {
  host::Disk *disk = host::AddDisk(std::vector<UINT8>(1024));
  EFI_HANDLE handle = disk->Handle();
  EFI_HANDLE holder = host::CreateImageHandle();
  void *iface = nullptr;
  // Held BY_DRIVER by an agent with no Driver Binding: nobody can be asked to let go.
  ASSERT_EQ(bs()->OpenProtocol(handle, &gEfiDiskIoProtocolGuid, &iface, holder, handle,
                               EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // No Driver Binding can be asked to stop the BY_DRIVER holder, so RemoveDisk refuses and the
  // protocols stay.
  EXPECT_EQ(host::RemoveDisk(disk), EFI_ACCESS_DENIED);
  EXPECT_TRUE(host::HasProtocol(handle, gEfiDiskIoProtocolGuid));
  ASSERT_EQ(bs()->CloseProtocol(handle, &gEfiDiskIoProtocolGuid, holder, handle), EFI_SUCCESS);

  // After removal the handle is gone, but the Disk object still answers, returning EFI_NO_MEDIA.
  EXPECT_EQ(host::RemoveDisk(disk), EFI_SUCCESS);
  EXPECT_FALSE(host::IsValidHandle(handle));
  UINT8 byte;
  EXPECT_EQ(disk->DiskIo()->ReadDisk(disk->DiskIo(), disk->MediaId(), 0, 1, &byte),
            EFI_NO_MEDIA);
}

// ---- Other protocols and reset ----------------------------------------------------------

TEST_F(HostFirmware, ForeignFileSystemAndCollation) {
  host::Disk *disk = host::AddDisk(std::vector<UINT8>(512));
  // Given a handle, AddForeignFileSystem adds the protocol to it and returns that handle. Adding
  // it again to the same handle yields null.
  EXPECT_EQ(host::AddForeignFileSystem(disk->Handle()), disk->Handle());
  EXPECT_EQ(host::AddForeignFileSystem(disk->Handle()), nullptr);
  EFI_HANDLE own = host::AddForeignFileSystem();
  ASSERT_NE(own, nullptr);
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
      host::Interface(own, gEfiSimpleFileSystemProtocolGuid));
  EFI_FILE_PROTOCOL *root = nullptr;
  // OpenVolume refuses every call, so the volume can never be opened.
  EXPECT_EQ(fs->OpenVolume(fs, &root), EFI_UNSUPPORTED);

  EFI_UNICODE_COLLATION_PROTOCOL *uc = nullptr;
  ASSERT_EQ(bs()->LocateProtocol(&gEfiUnicodeCollationProtocolGuid, nullptr, (void **)&uc),
            EFI_SUCCESS);
  EXPECT_STREQ(uc->SupportedLanguages, "en");
  // MetaiMatch ignores case, ? matches exactly one character, [a-z] matches a range, and * matches
  // any run, even an empty one. That is why "b?t" fails against "boot" and "a*c*" matches "abc".
  struct Case {
    std::u16string string, pattern;
    bool match;
  } cases[] = {
      {u"Boot.EFI", u"*.efi", true},     {u"boot", u"B??T", true},
      {u"boot", u"b?t", false},          {u"x7", u"[a-z][0-9]", true},
      {u"x7", u"[a-w]*", false},         {u"", u"*", true},
      {u"abc", u"a*c*", true},           {u"abc", u"abcd", false},
  };
  // The pattern is printed by narrowing each char16_t, which is enough for these ASCII patterns.
  for (Case &c : cases) {
    EXPECT_EQ(uc->MetaiMatch(uc, c.string.data(), c.pattern.data()), c.match ? TRUE : FALSE)
        << std::string(c.pattern.begin(), c.pattern.end());
  }
  // StriColl ignores case: ReadMe equals README, while readme sorts before readmf because e comes
  // before f.
  std::u16string a = u"ReadMe", b = u"README", z = u"readmf";
  EXPECT_EQ(uc->StriColl(uc, a.data(), b.data()), 0);
  EXPECT_LT(uc->StriColl(uc, a.data(), z.data()), 0);
}

TEST_F(HostFirmware, ResetFirmwareStartsClean) {
  void *p = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 64, &p), EFI_SUCCESS);
  host::Disk *disk = host::AddDisk(std::vector<UINT8>(512));
  EFI_HANDLE diskHandle = disk->Handle();
  // The level is left raised and failures stay armed, so the reset must clear all of them.
  host::SetTpl(TPL_NOTIFY);
  bs()->RaiseTPL(TPL_CALLBACK);
  host::FailAllocation(1);
  host::FailCall(host::Service::LocateProtocol, 1, EFI_DEVICE_ERROR);
  // The driver's globals are set here so the test can check that ResetFirmware nulls them as well.
  gExtSystemTable = host::SystemTable();
  gExtBootServices = bs();
  gExtDriverBinding.ImageHandle = gExtDriverBinding.DriverBindingHandle = diskHandle;

  host::ResetFirmware();
  EXPECT_EQ(host::LiveAllocations(), 0u);
  EXPECT_EQ(host::AllocationCount(), 0u);
  EXPECT_EQ(host::CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(host::TplViolations(), 0u);
  EXPECT_FALSE(host::IsValidHandle(diskHandle));
  // Only the Unicode Collation handle survives the reset.
  EXPECT_EQ(host::HandleCount(), 1u);  // the Unicode Collation handle
  // This allocation succeeds, which shows the reset cleared the failure armed for call 1.
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);
  void *iface = nullptr;
  EXPECT_EQ(bs()->LocateProtocol(&gEfiUnicodeCollationProtocolGuid, nullptr, &iface),
            EFI_SUCCESS);
  EXPECT_EQ(gExtSystemTable, nullptr);
  EXPECT_EQ(gExtBootServices, nullptr);
  EXPECT_EQ(gExtDriverBinding.ImageHandle, nullptr);
  EXPECT_EQ(gExtDriverBinding.DriverBindingHandle, nullptr);
  EXPECT_EQ(host::SystemTable()->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(bs()->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
}

}  // namespace
