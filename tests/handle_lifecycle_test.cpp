// File handles from creation to Close: the protocol table, the entry check,
// the refused members, trimming of the volume's caches on Close, invalidation,
// and the memory of handles that outlive their volume's Stop.
#include <cstring>

#include "driver_fixture.h"
#include "ext_image.h"

namespace {

// Builds one image for the whole suite, and adds helpers that create nodes, entries and handles
// through the driver's own functions, so tests can set up cache shapes that lookups alone would
// need many files to reach.
class HandleLifecycleTest : public DriverTest {
 protected:
  // The image is a 4096 KiB volume with nested files, big1 holding 150 empty files and big2
  // holding 60; a listing shows 152 and 62 names.
  static void SetUpTestSuite() {
    testimg::ImageSpec layout;
    layout.sizeKiB = 4096;
    volumeImage_ = new std::vector<UINT8>(testimg::MakeImage(layout, [](const std::string &root) {
      testimg::WriteFile(root + "/a.txt", "alpha\n");
      testimg::WriteFile(root + "/dir/b.txt", testimg::PatternBytes(5000, 3));
      testimg::WriteFile(root + "/dir/sub/c.txt", "charlie\n");
      for (int i = 0; i < 150; i++) {
        testimg::WriteFile(root + "/big1/f" + std::to_string(i), "");
      }
      for (int i = 0; i < 60; i++) {
        testimg::WriteFile(root + "/big2/g" + std::to_string(i), "");
      }
    }));
  }
  // The shared image belongs to the suite and is freed here.
  static void TearDownTestSuite() {
    delete volumeImage_;
    volumeImage_ = nullptr;
  }

  // Mounts the image and opens the root.
  void MountVolume() {
    // A failed ASSERT here returns only from MountVolume, and the caller goes on with a null
    // volume_ or root_.
    disk_ = Mount(*volumeImage_);
    volume_ = VolumeOf(disk_);
    ASSERT_NE(volume_, nullptr);
    root_ = OpenRoot(disk_);
    ASSERT_NE(root_, nullptr);
  }

  EFI_STATUS Disconnect() {
    // The fixture's image_ is passed as the driver to disconnect from the disk's controller;
    // Connect below starts all drivers on it again.
    return host::BootServices()->DisconnectController(disk_->Handle(), image_, nullptr);
  }
  EFI_STATUS Connect() {
    return host::BootServices()->ConnectController(disk_->Handle(), nullptr, nullptr, 0);
  }

  // A node made by hand in the volume pool and linked below parent the way
  // lookups link theirs.
  EXT_NODE *MakeNode(EXT_NODE *parent, bool directory) {
    // The node and its name come from the volume's own pool, so the driver can free them when it
    // trims; the name is two CHAR16 units, "n" and its terminator.
    EXT_VOLUME *volume = parent->Volume;
    EXT_NODE *node = nullptr;
    CHAR16 *name = nullptr;
    EXPECT_EQ(ExtPoolAllocateSlots(volume, sizeof(EXT_NODE), (VOID **)&node, TRUE), EFI_SUCCESS);
    EXPECT_EQ(ExtPoolAllocate(volume, 4, (VOID **)&name, FALSE), EFI_SUCCESS);
    name[0] = u'n';
    name[1] = 0;
    node->Volume = volume;
    node->Name = name;
    node->Parent = parent;
    // Mode 040755 or 0100644.
    ExtWriteLe16(node->Inode + EXT_I_MODE, directory ? 0x41ED : 0x81A4);
    // Linking into both the parent's Children and the volume's Nodes list makes the node visible
    // to trimming and to Alive.
    ExtListAppend(&parent->Children, &node->ChildLink);
    ExtListAppend(&volume->Nodes, &node->VolumeLink);
    return node;
  }

  // Count cached entries made by hand under a directory node.
  void AddEntries(EXT_NODE *node, UINT32 count) {
    // Each entry gets room for its 4-byte name right after it in one pool allocation; Index takes
    // the current count, so the entries are numbered 0, 1, 2 in order.
    EXT_VOLUME *volume = node->Volume;
    for (UINT32 i = 0; i < count; i++) {
      EXT_DIR_ENTRY *entry = nullptr;
      ASSERT_EQ(ExtPoolAllocateSlots(volume, sizeof(EXT_DIR_ENTRY) + 4, (VOID **)&entry, TRUE),
                EFI_SUCCESS);
      // The name follows the entry in its block, as a load lays it out.
      CHAR16 *name = (CHAR16 *)(entry + 1);
      name[0] = u'e';
      name[1] = 0;
      entry->Name = name;
      entry->Index = (UINT32)node->Entries.Count;
      ExtListAppend(&node->Entries, &entry->Link);
      // CachedEntryCount is kept in step by hand, because the close-time checks below compare
      // against this total.
      volume->CachedEntryCount++;
    }
  }

  // Creates a handle straight on a node, without a path lookup; the tests below check that this
  // raises the node's open count and appends the handle to the volume's list. Returns the protocol
  // table inside the handle, or null on failure.
  EFI_FILE_PROTOCOL *HandleOn(EXT_NODE *node) {
    EXT_FILE_HANDLE *handle = nullptr;
    EXPECT_EQ(ExtCreateHandle(node, &handle), EFI_SUCCESS);
    return handle == nullptr ? nullptr : &handle->Protocol;
  }

  // Walks the list by its Next links to see whether the given link is on it.
  static bool Listed(const EXT_LIST &list, const EXT_LINK *link) {
    for (EXT_LINK *at = list.First; at != nullptr; at = at->Next) {
      if (at == link) {
        return true;
      }
    }
    return false;
  }
  // A node counts as alive while it is still on the volume's Nodes list.
  bool Alive(EXT_NODE *node) const { return Listed(volume_->Nodes, &node->VolumeLink); }

  // Collects the volume's open handles in list order, which the first test shows to be creation
  // order.
  std::vector<EXT_FILE_HANDLE *> OpenHandles() const {
    std::vector<EXT_FILE_HANDLE *> handles;
    for (EXT_LINK *link = volume_->OpenHandles.First; link != nullptr; link = link->Next) {
      handles.push_back(ExtHandleFromVolumeLink(link));
    }
    return handles;
  }

  // Turns a protocol pointer back into its handle by a plain cast, which takes the protocol table
  // to sit at the start of EXT_FILE_HANDLE.
  static EXT_FILE_HANDLE *Record(EFI_FILE_PROTOCOL *file) { return (EXT_FILE_HANDLE *)file; }
  static EXT_NODE *NodeOf(EFI_FILE_PROTOCOL *file) { return Record(file)->Node; }

  // All tests of the suite share this image, and each mounts its own disk from it.
  static std::vector<UINT8> *volumeImage_;
  host::Disk *disk_ = nullptr;
  EXT_VOLUME *volume_ = nullptr;
  EFI_FILE_PROTOCOL *root_ = nullptr;
};

std::vector<UINT8> *HandleLifecycleTest::volumeImage_ = nullptr;

// ---- Handle creation and the shared services ----------------------------------

TEST_F(HandleLifecycleTest, CreateHandleFillsTableAndCountsInCreationOrder) {
  MountVolume();
  EXT_NODE *root = volume_->RootNode;
  // The first count comes from root_, opened by MountVolume.
  EXPECT_EQ(root->OpenCount, 1);
  EFI_FILE_PROTOCOL *second = HandleOn(root);
  EFI_FILE_PROTOCOL *third = HandleOn(root);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(root->OpenCount, 3);
  EXPECT_EQ(OpenHandles(), (std::vector<EXT_FILE_HANDLE *>{Record(root_), Record(second),
                                                            Record(third)}));

  EXT_FILE_HANDLE *handle = Record(second);
  // Revision 0x10000 is the first file-protocol revision, which has no Ex members, so those four
  // pointers stay null.
  EXPECT_EQ(handle->Protocol.Revision, 0x10000u);
  EXPECT_EQ(handle->Protocol.Open, ExtOpen);
  EXPECT_EQ(handle->Protocol.Close, ExtClose);
  EXPECT_EQ(handle->Protocol.Delete, ExtDelete);
  EXPECT_EQ(handle->Protocol.Read, ExtRead);
  EXPECT_EQ(handle->Protocol.Write, ExtWrite);
  EXPECT_EQ(handle->Protocol.GetPosition, ExtGetPosition);
  EXPECT_EQ(handle->Protocol.SetPosition, ExtSetPosition);
  EXPECT_EQ(handle->Protocol.GetInfo, ExtGetInfo);
  EXPECT_EQ(handle->Protocol.SetInfo, ExtSetInfo);
  EXPECT_EQ(handle->Protocol.Flush, ExtFlush);
  EXPECT_EQ(handle->Protocol.OpenEx, nullptr);
  EXPECT_EQ(handle->Protocol.ReadEx, nullptr);
  EXPECT_EQ(handle->Protocol.WriteEx, nullptr);
  EXPECT_EQ(handle->Protocol.FlushEx, nullptr);
  EXPECT_EQ(handle->HandleStatus, EFI_SUCCESS);
  EXPECT_EQ(handle->Node, root);
  EXPECT_EQ(handle->Position, 0u);
  EXPECT_EQ(handle->Volume, volume_);

  // Closing the middle one keeps the others in order.
  EXPECT_EQ(second->Close(second), EFI_SUCCESS);
  EXPECT_EQ(OpenHandles(), (std::vector<EXT_FILE_HANDLE *>{Record(root_), Record(third)}));
  EXPECT_EQ(root->OpenCount, 2);
  third->Close(third);
  root_->Close(root_);
  UnloadAndExpectNoLeak();
}

TEST_F(HandleLifecycleTest, CreateHandleWithoutPoolRoomChangesNothing) {
  MountVolume();
  EXT_NODE *root = volume_->RootNode;
  // Take every free slot while no new page can be had.
  host::FailAllocationsFrom(1);
  // Taking every free slot while new pages are refused leaves the pool no room, so ExtCreateHandle
  // can only fail.
  std::vector<VOID *> fillers;
  for (;;) {
    VOID *block = nullptr;
    if (ExtPoolAllocateSlots(volume_, EXT_POOL_SLOT_BYTES, &block, FALSE) != EFI_SUCCESS) {
      break;
    }
    fillers.push_back(block);
  }
  UINT64 pages = volume_->PoolPages.Count;
  // The sentinel 0x1 shows that a failed create leaves the output pointer as it was.
  EXT_FILE_HANDLE *handle = (EXT_FILE_HANDLE *)0x1;
  EXPECT_EQ(StatusName(ExtCreateHandle(root, &handle)), StatusName(EFI_OUT_OF_RESOURCES));
  EXPECT_EQ(handle, (EXT_FILE_HANDLE *)0x1);
  EXPECT_EQ(root->OpenCount, 1);
  EXPECT_EQ(OpenHandles(), (std::vector<EXT_FILE_HANDLE *>{Record(root_)}));
  // The page count is unchanged, so nothing was added, not even in part.
  EXPECT_EQ(volume_->PoolPages.Count, pages);

  // With allocations allowed again and the filler slots freed, a handle can be created once more.
  host::ClearAllocationFailures();
  for (VOID *block : fillers) {
    ExtPoolFree(volume_, block);
  }
  EFI_FILE_PROTOCOL *later = HandleOn(root);
  ASSERT_NE(later, nullptr);
  later->Close(later);
  root_->Close(root_);
  UnloadAndExpectNoLeak();
}

TEST_F(HandleLifecycleTest, CheckHandleTestsHandleStatusThenNodeThenVolume) {
  MountVolume();
  struct Case {
    EFI_STATUS handleStatus;
    bool withNode;
    EFI_STATUS volumeStatus;
    EFI_STATUS expected;
  };
  // The rows fix the order of checks: a failed handle status wins even over a corrupt volume;
  // next, a missing node gives EFI_NOT_FOUND; last comes the volume status, where the warning
  // EFI_WARN_DELETE_FAILURE counts as success.
  const Case cases[] = {
      {EFI_MEDIA_CHANGED, false, EFI_SUCCESS, EFI_MEDIA_CHANGED},
      {EFI_NO_MEDIA, true, EFI_VOLUME_CORRUPTED, EFI_NO_MEDIA},
      {EFI_SUCCESS, false, EFI_VOLUME_CORRUPTED, EFI_NOT_FOUND},
      {EFI_SUCCESS, true, EFI_VOLUME_CORRUPTED, EFI_VOLUME_CORRUPTED},
      {EFI_SUCCESS, true, EFI_WARN_DELETE_FAILURE, EFI_SUCCESS},
      {EFI_SUCCESS, true, EFI_SUCCESS, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    // A zeroed handle on the stack is enough, because only HandleStatus and Node are set.
    EXT_FILE_HANDLE handle;
    memset(&handle, 0, sizeof(handle));
    handle.HandleStatus = c.handleStatus;
    handle.Node = c.withNode ? volume_->RootNode : nullptr;
    volume_->VolumeStatus = c.volumeStatus;
    EXPECT_EQ(StatusName(ExtCheckHandle(&handle)), StatusName(c.expected))
        << StatusName(c.handleStatus) << " node " << c.withNode << " volume "
        << StatusName(c.volumeStatus);
  }
  // The volume status is restored so that the later Close and unload see a working volume.
  volume_->VolumeStatus = EFI_SUCCESS;
  root_->Close(root_);
  UnloadAndExpectNoLeak();
}

TEST_F(HandleLifecycleTest, LockTplIsTheCallersLevelButAtLeastCallback) {
  // The lock level is the caller's TPL raised to at least TPL_CALLBACK, and asking for it leaves
  // the current TPL unchanged.
  const std::pair<EFI_TPL, EFI_TPL> levels[] = {
      {TPL_APPLICATION, TPL_CALLBACK}, {TPL_CALLBACK, TPL_CALLBACK}, {TPL_NOTIFY, TPL_NOTIFY}};
  for (const auto &[caller, lock] : levels) {
    host::SetTpl(caller);
    EXPECT_EQ(ExtGetLockTpl(), lock) << "at " << caller;
    EXPECT_EQ(host::CurrentTpl(), caller);
  }
  host::SetTpl(TPL_APPLICATION);
}

TEST_F(HandleLifecycleTest, CompareMemLooksAtAllSixteenBytes) {
  // Flipping the last byte and then the first shows that both ends of the 16 bytes are compared.
  EFI_GUID a = gEfiFileInfoGuid;
  EFI_GUID b = gEfiFileInfoGuid;
  EXPECT_EQ(ExtCompareMem(&a, &b), 0);
  ((UINT8 *)&b)[15] ^= 1;
  EXPECT_NE(ExtCompareMem(&a, &b), 0);
  b = a;
  ((UINT8 *)&b)[0] ^= 0x80;
  EXPECT_NE(ExtCompareMem(&a, &b), 0);
  EXPECT_NE(ExtCompareMem(&gEfiFileInfoGuid, &gEfiFileSystemInfoGuid), 0);
}

// ---- The simple members ---------------------------------------------------------

TEST_F(HandleLifecycleTest, GetPositionOnDirectoryAndNewFile) {
  MountVolume();
  // A directory has no position: GetPosition returns UNSUPPORTED and leaves 1234 in place, and a
  // null pointer is INVALID_PARAMETER on both kinds of handle.
  UINT64 position = 1234;
  EXPECT_EQ(root_->GetPosition(root_, &position), EFI_UNSUPPORTED);
  EXPECT_EQ(position, 1234u);
  EXPECT_EQ(root_->GetPosition(root_, nullptr), EFI_INVALID_PARAMETER);

  EFI_FILE_PROTOCOL *file = Open(root_, "dir\\b.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetPosition(file, &position), EFI_SUCCESS);
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(file->GetPosition(file, nullptr), EFI_INVALID_PARAMETER);
  file->Close(file);
  root_->Close(root_);
  UnloadAndExpectNoLeak();
}

TEST_F(HandleLifecycleTest, MembersThatWouldChangeTheMediumAreRefusedWithoutDiskAccess) {
  MountVolume();
  EFI_FILE_PROTOCOL *file = Open(root_, "a.txt");
  EFI_FILE_PROTOCOL *dir = Open(root_, "dir");
  ASSERT_NE(file, nullptr);
  ASSERT_NE(dir, nullptr);
  // Clearing the read count lets the end of the test show that none of these calls touched the
  // disk.
  disk_->ClearReads();

  char data[8] = "written";
  // With sizes 0 and 8, Write on a file returns EFI_WRITE_PROTECTED and on a directory
  // EFI_UNSUPPORTED, and neither changes the size.
  for (UINTN size : {(UINTN)0, (UINTN)sizeof(data)}) {
    UINTN inOut = size;
    EXPECT_EQ(StatusName(file->Write(file, &inOut, data)), StatusName(EFI_WRITE_PROTECTED));
    EXPECT_EQ(inOut, size);
    EXPECT_EQ(StatusName(dir->Write(dir, &inOut, data)), StatusName(EFI_UNSUPPORTED));
    EXPECT_EQ(inOut, size);
  }

  // other differs from the file-info GUID only in its last byte.
  EFI_GUID other = gEfiFileInfoGuid;
  ((UINT8 *)&other)[15] ^= 1;
  UINT8 buffer[64] = {};
  struct SetInfoCase {
    EFI_GUID *type;
    EFI_STATUS expected;
  };
  // The three known information types are write-protected on every kind of handle; any other GUID,
  // a protocol GUID included, is unsupported; a null type is an invalid parameter.
  for (const SetInfoCase &c : {SetInfoCase{&gEfiFileInfoGuid, EFI_WRITE_PROTECTED},
                               SetInfoCase{&gEfiFileSystemInfoGuid, EFI_WRITE_PROTECTED},
                               SetInfoCase{&gEfiFileSystemVolumeLabelInfoIdGuid, EFI_WRITE_PROTECTED},
                               SetInfoCase{&other, EFI_UNSUPPORTED},
                               SetInfoCase{&gEfiBlockIoProtocolGuid, EFI_UNSUPPORTED},
                               SetInfoCase{nullptr, EFI_INVALID_PARAMETER}}) {
    for (EFI_FILE_PROTOCOL *handle : {file, dir, root_}) {
      EXPECT_EQ(StatusName(handle->SetInfo(handle, c.type, sizeof(buffer), buffer)),
                StatusName(c.expected));
    }
  }
  for (EFI_FILE_PROTOCOL *handle : {file, dir, root_}) {
    EXPECT_EQ(StatusName(handle->Flush(handle)), StatusName(EFI_WRITE_PROTECTED));
  }
  EXPECT_EQ(disk_->ReadCount(), 0u);

  // The handles still work.
  EXPECT_EQ(ReadAll(file), "alpha\n");
  file->Close(file);
  dir->Close(dir);
  root_->Close(root_);
  UnloadAndExpectNoLeak();
}

TEST_F(HandleLifecycleTest, DeleteClosesTheHandleAndWarns) {
  MountVolume();
  EFI_FILE_PROTOCOL *first = Open(root_, "a.txt");
  EFI_FILE_PROTOCOL *second = Open(root_, "a.txt");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXT_NODE *node = NodeOf(first);
  ASSERT_EQ(node, NodeOf(second));
  EXPECT_EQ(node->OpenCount, 2);

  // Delete on this read-only volume closes the handle and returns EFI_WARN_DELETE_FAILURE: the
  // open count drops by one, the handle leaves the list and the file stays readable.
  EXPECT_EQ(StatusName(first->Delete(first)), StatusName(EFI_WARN_DELETE_FAILURE));
  EXPECT_EQ(node->OpenCount, 1);
  EXPECT_EQ(OpenHandles(), (std::vector<EXT_FILE_HANDLE *>{Record(root_), Record(second)}));
  // The file is still there.
  EFI_FILE_PROTOCOL *again = Open(root_, "a.txt");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ReadAll(again), "alpha\n");
  again->Close(again);

  // Deleting the root handle closes it too, so root_ is not closed again; its count goes from 1 to
  // 0.
  EXPECT_EQ(StatusName(root_->Delete(root_)), StatusName(EFI_WARN_DELETE_FAILURE));
  EXPECT_EQ(volume_->RootNode->OpenCount, 0);
  second->Close(second);
  EXPECT_EQ(volume_->OpenHandles.Count, 0u);
  UnloadAndExpectNoLeak();
}

TEST_F(HandleLifecycleTest, CloseAtNotifyLevelRestoresIt) {
  MountVolume();
  EFI_FILE_PROTOCOL *file = Open(root_, "a.txt");
  ASSERT_NE(file, nullptr);
  // TPL_NOTIFY lies above TPL_CALLBACK, so Close takes its lock at the caller's level and must
  // return to that level.
  host::SetTpl(TPL_NOTIFY);
  EXPECT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(host::CurrentTpl(), (EFI_TPL)TPL_NOTIFY);
  host::SetTpl(TPL_APPLICATION);
  root_->Close(root_);
  UnloadAndExpectNoLeak();
}

// ---- Close and trimming ------------------------------------------------------------

struct TrimCase {
  const char *name;
  // Total cached entries: 10 in P and the rest in Q.
  UINT32 entries;
  // The volume's node count before the close, the root included.
  UINT64 nodes;
  // Whether Close must drop the entries of directories off the closed node's path.
  bool purges;
  // Whether Close must free idle leaves.
  bool walks;
};
// Shows only the case name in test output.
void PrintTo(const TrimCase &c, std::ostream *os) { *os << c.name; }

class CloseTrimTest : public HandleLifecycleTest,
                      public ::testing::WithParamInterface<TrimCase> {};

// Root R with: P (directory, 10 entries) holding the file F being closed; Q
// (directory with the other entries); idle leaf L; S (directory) whose only
// child C is an idle leaf; H (leaf with an open handle); idle leaves to fill.
TEST_P(CloseTrimTest, ThresholdsDecideWhatCloseReleases) {
  const TrimCase &c = GetParam();
  MountVolume();
  EXT_NODE *r = volume_->RootNode;
  EXT_NODE *p = MakeNode(r, true);
  EXT_NODE *f = MakeNode(p, false);
  EXT_NODE *q = MakeNode(r, true);
  EXT_NODE *l = MakeNode(r, false);
  EXT_NODE *s = MakeNode(r, true);
  EXT_NODE *child = MakeNode(s, false);
  EXT_NODE *h = MakeNode(r, false);
  std::vector<EXT_NODE *> idle = {l, child};
  // The root and the seven named nodes make 8, so 33 nodes means 25 idle leaves added under the
  // root.
  while (volume_->Nodes.Count < c.nodes) {
    idle.push_back(MakeNode(r, false));
  }
  ASSERT_EQ(volume_->Nodes.Count, c.nodes);
  AddEntries(p, 10);
  // For 201 entries Q gets 191, so only the total crosses the threshold, not any single directory.
  AddEntries(q, c.entries - 10);
  // H's handle keeps H busy through the close.
  EFI_FILE_PROTOCOL *onF = HandleOn(f);
  EFI_FILE_PROTOCOL *onH = HandleOn(h);

  EXPECT_EQ(onF->Close(onF), EFI_SUCCESS);

  EXPECT_EQ(f->OpenCount, 0);
  // The closed node F, its parent P, the busy H, Q and S stay in every case, and S stays even when
  // the walk empties it.
  for (EXT_NODE *kept : {r, p, f, q, s, h}) {
    EXPECT_TRUE(Alive(kept));
  }
  // Whether the idle leaves, C under S among them, are gone depends only on the node count: the
  // walk runs at 33 nodes but not at 32.
  for (EXT_NODE *leaf : idle) {
    EXPECT_EQ(Alive(leaf), !c.walks);
  }
  EXPECT_EQ(volume_->Nodes.Count, c.walks ? 6u : c.nodes);
  EXPECT_EQ(s->Children.Count, c.walks ? 0u : 1u);
  EXPECT_EQ(p->Children.Count, 1u);
  EXPECT_EQ(p->Entries.Count, 10u);
  // The purge drops Q's entries but keeps P's 10, P being the closed file's parent; it runs at 201
  // entries but not at 200.
  EXPECT_EQ(q->Entries.Count, c.purges ? 0u : c.entries - 10);
  EXPECT_EQ(volume_->CachedEntryCount, c.purges ? 10u : c.entries);
  EXPECT_EQ(volume_->OpenHandles.Count, 2u);

  onH->Close(onH);
  root_->Close(root_);
  UnloadAndExpectNoLeak();
}

// Together the cases set the thresholds: more than 200 cached entries starts the purge, more than
// 32 nodes starts the walk, and each can run without the other.
INSTANTIATE_TEST_SUITE_P(
    Close, CloseTrimTest,
    ::testing::Values(TrimCase{"TwoHundredEntriesNoTrimming", 200, 33, false, false},
                      TrimCase{"ThirtyTwoNodesOnlyPurge", 201, 32, true, false},
                      TrimCase{"ThirtyThreeNodesWalkThenPurge", 201, 33, true, true},
                      TrimCase{"ManyNodesAndEntries", 900, 120, true, true}),
    [](const ::testing::TestParamInfo<TrimCase> &info) { return info.param.name; });

enum class Closing { Root, Subdirectory, FileInSubdirectory };

class CloseKeepsParentEntriesTest : public HandleLifecycleTest,
                                    public ::testing::WithParamInterface<Closing> {};

// Root R (100 entries) holds directory D (101 entries), which holds file F.
TEST_P(CloseKeepsParentEntriesTest, OnlyTheClosedNodesParentAndItsAncestorsKeepTheirEntries) {
  MountVolume();
  EXT_NODE *r = volume_->RootNode;
  EXT_NODE *d = MakeNode(r, true);
  EXT_NODE *f = MakeNode(d, false);
  // 100 + 101 = 201 entries puts the total over the purge threshold in every case, while the
  // three-node tree stays below the walk threshold.
  AddEntries(r, 100);
  AddEntries(d, 101);
  EXT_NODE *target = GetParam() == Closing::Root ? r : GetParam() == Closing::Subdirectory ? d : f;
  EFI_FILE_PROTOCOL *handle = HandleOn(target);

  EXPECT_EQ(handle->Close(handle), EFI_SUCCESS);

  // Closing F keeps D's entries as its parent's and R's as an ancestor's, 201 in all; closing D or
  // R purges D's and leaves R's 100, R being either the closed node or D's parent.
  bool keepDirectory = GetParam() == Closing::FileInSubdirectory;
  EXPECT_EQ(r->Entries.Count, 100u);
  EXPECT_EQ(d->Entries.Count, keepDirectory ? 101u : 0u);
  EXPECT_EQ(volume_->CachedEntryCount, keepDirectory ? 201u : 100u);
  EXPECT_TRUE(Alive(d));
  EXPECT_TRUE(Alive(f));
  // The root's count stays at 1 because of root_.
  EXPECT_EQ(target->OpenCount, target == r ? 1 : 0);
  root_->Close(root_);
  UnloadAndExpectNoLeak();
}

INSTANTIATE_TEST_SUITE_P(Close, CloseKeepsParentEntriesTest,
                         ::testing::Values(Closing::Root, Closing::Subdirectory,
                                           Closing::FileInSubdirectory),
                         [](const ::testing::TestParamInfo<Closing> &info) {
                           return info.param == Closing::Root           ? "Root"
                                  : info.param == Closing::Subdirectory ? "Subdirectory"
                                                                        : "FileInSubdirectory";
                         });

TEST_F(HandleLifecycleTest, NodeOutlivesItsOwnClosesAndGoesWithALaterOne) {
  MountVolume();
  EXT_NODE *r = volume_->RootNode;
  // With 201 root entries each close runs the purge, but the root is every closed node's parent,
  // so its entries stay.
  AddEntries(r, 201);
  EXT_NODE *f = MakeNode(r, false);
  EXT_NODE *g = MakeNode(r, false);
  EXT_NODE *l = MakeNode(r, false);
  // Busy leaves keep the node count above 32 through every close.
  std::vector<EFI_FILE_PROTOCOL *> busy;
  // The root and three named leaves make 4 nodes, and 36 busy leaves bring the count to 40.
  while (volume_->Nodes.Count < 40) {
    busy.push_back(HandleOn(MakeNode(r, false)));
  }
  EFI_FILE_PROTOCOL *first = HandleOn(f);
  EFI_FILE_PROTOCOL *second = HandleOn(f);
  EFI_FILE_PROTOCOL *onG = HandleOn(g);
  EXPECT_EQ(f->OpenCount, 2);

  // Closing one of F's two handles runs the walk, which frees the idle L but keeps F, whose count
  // is still 1.
  first->Close(first);
  EXPECT_FALSE(Alive(l));  // the walk ran
  EXPECT_TRUE(Alive(f));
  EXPECT_EQ(f->OpenCount, 1);

  // F's last close leaves it idle but alive: the node being closed is not freed by its own close.
  second->Close(second);
  EXPECT_TRUE(Alive(f));
  EXPECT_EQ(f->OpenCount, 0);
  EXPECT_EQ(volume_->CachedEntryCount, 201u);

  // A later close elsewhere frees the now idle F from both lists and keeps G, the node being
  // closed; 40 less L and F leaves 38.
  onG->Close(onG);
  EXPECT_FALSE(Alive(f));
  EXPECT_FALSE(Listed(r->Children, &f->ChildLink));
  EXPECT_TRUE(Alive(g));
  EXPECT_EQ(volume_->Nodes.Count, 38u);

  for (EFI_FILE_PROTOCOL *handle : busy) {
    handle->Close(handle);
  }
  root_->Close(root_);
  UnloadAndExpectNoLeak();
}

TEST_F(HandleLifecycleTest, ReleaseNodeRefusesNodesInUse) {
  MountVolume();
  EXT_NODE *r = volume_->RootNode;
  EXT_NODE *open = MakeNode(r, false);
  EXT_NODE *withEntries = MakeNode(r, true);
  EXT_NODE *idle = MakeNode(r, false);
  EFI_FILE_PROTOCOL *handle = HandleOn(open);
  AddEntries(withEntries, 3);

  // A node with an open handle or with cached entries is refused with EFI_ACCESS_DENIED and left
  // fully in place: still linked, same name, node count unchanged.
  for (EXT_NODE *busy : {open, withEntries}) {
    CHAR16 *name = busy->Name;
    UINT64 nodes = volume_->Nodes.Count;
    EXPECT_EQ(StatusName(ExtReleaseNode(busy)), StatusName(EFI_ACCESS_DENIED));
    EXPECT_TRUE(Alive(busy));
    EXPECT_TRUE(Listed(r->Children, &busy->ChildLink));
    EXPECT_EQ(busy->Name, name);
    EXPECT_EQ(volume_->Nodes.Count, nodes);
  }
  EXPECT_EQ(open->OpenCount, 1);
  EXPECT_EQ(withEntries->Entries.Count, 3u);

  // An idle node is unlinked from the volume's list and from its parent's children.
  UINT64 children = r->Children.Count;
  EXPECT_EQ(ExtReleaseNode(idle), EFI_SUCCESS);
  EXPECT_FALSE(Alive(idle));
  EXPECT_FALSE(Listed(r->Children, &idle->ChildLink));
  EXPECT_EQ(r->Children.Count, children - 1);

  handle->Close(handle);
  root_->Close(root_);
  UnloadAndExpectNoLeak();
}

TEST_F(HandleLifecycleTest, TrimmingRealDirectoriesKeepsTheParentPathAndReloadsTheRest) {
  MountVolume();
  EFI_FILE_PROTOCOL *big1 = Open(root_, "big1");
  EFI_FILE_PROTOCOL *big2 = Open(root_, "big2");
  ASSERT_NE(big1, nullptr);
  ASSERT_NE(big2, nullptr);
  // Listing both directories loads their entries and brings the cache above 200.
  std::vector<std::string> names1 = List(big1);
  std::vector<std::string> names2 = List(big2);
  EXPECT_EQ(names1.size(), 152u);
  EXPECT_EQ(names2.size(), 62u);
  ASSERT_GT(volume_->CachedEntryCount, 200u);
  EXT_NODE *dir1 = NodeOf(big1);
  EXT_NODE *dir2 = NodeOf(big2);

  // Closing f7 keeps the entries of its parent big1 and of the root above it and purges big2's, so
  // the total falls to 7 + 152 = 159.
  EFI_FILE_PROTOCOL *file = Open(big1, "f7");
  ASSERT_NE(file, nullptr);
  EXT_NODE *fileNode = NodeOf(file);
  EXPECT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(dir1->Entries.Count, 152u);
  EXPECT_EQ(dir2->Entries.Count, 0u);
  EXPECT_EQ(volume_->RootNode->Entries.Count, 7u);
  EXPECT_EQ(volume_->CachedEntryCount, 7u + 152u);
  EXPECT_TRUE(Alive(fileNode));

  // The purged directories load again with the same entries.
  EXPECT_EQ(big2->SetPosition(big2, 0), EFI_SUCCESS);
  EXPECT_EQ(List(big2), names2);
  EXPECT_EQ(List(root_).size(), 7u);
  big1->Close(big1);
  big2->Close(big2);
  root_->Close(root_);
  UnloadAndExpectNoLeak();
}

// ---- Invalidation ---------------------------------------------------------------------

TEST_F(HandleLifecycleTest, InvalidationWithoutHandlesDropsEverything) {
  MountVolume();
  // Reading a nested file and listing the root fill the node tree, the entry cache and the cache
  // buffers before every handle is closed.
  EFI_FILE_PROTOCOL *file = Open(root_, "dir\\sub\\c.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(file), "charlie\n");
  List(root_);
  file->Close(file);
  root_->Close(root_);
  ASSERT_GE(volume_->Nodes.Count, 4u);
  ASSERT_GT(volume_->CachedEntryCount, 0u);
  CHAR16 *name = volume_->ControllerName;
  ASSERT_NE(name, nullptr);
  // The order of the cache buffers is saved to show that invalidation keeps the same buffers and
  // only empties them.
  std::vector<EXT_CACHE_BUFFER *> order;
  bool anyCached = false;
  for (EXT_LINK *link = volume_->CacheBuffers.First; link != nullptr; link = link->Next) {
    order.push_back(ExtCacheBufferFromLink(link));
    anyCached = anyCached || ExtCacheBufferFromLink(link)->EndOffset != 0;
  }
  ASSERT_TRUE(anyCached);

  // With no handles open, invalidation frees every node, every entry and the controller name,
  // stores the reason, and zeroes each cache buffer's range; DetachedHandles stays 0.
  EXPECT_EQ(ExtInvalidateVolume(volume_, EFI_MEDIA_CHANGED), EFI_SUCCESS);
  EXPECT_EQ(volume_->Nodes.Count, 0u);
  EXPECT_EQ(volume_->Nodes.First, nullptr);
  EXPECT_EQ(volume_->RootNode, nullptr);
  EXPECT_EQ(volume_->CachedEntryCount, 0u);
  EXPECT_EQ(StatusName(volume_->VolumeStatus), StatusName(EFI_MEDIA_CHANGED));
  EXPECT_EQ(volume_->ControllerName, nullptr);
  EXPECT_FALSE(host::IsLiveBlock(name));
  EXPECT_EQ(volume_->DetachedHandles, 0u);
  std::vector<EXT_CACHE_BUFFER *> after;
  for (EXT_LINK *link = volume_->CacheBuffers.First; link != nullptr; link = link->Next) {
    EXT_CACHE_BUFFER *header = ExtCacheBufferFromLink(link);
    after.push_back(header);
    EXPECT_EQ(header->StartOffset, 0u);
    EXPECT_EQ(header->EndOffset, 0u);
  }
  EXPECT_EQ(after, order);

  // A second one only stores its reason.
  EXPECT_EQ(ExtInvalidateVolume(volume_, EFI_NO_MEDIA), EFI_SUCCESS);
  EXPECT_EQ(StatusName(volume_->VolumeStatus), StatusName(EFI_NO_MEDIA));

  // OpenVolume builds the volume up again.
  root_ = OpenRoot(disk_);
  ASSERT_NE(root_, nullptr);
  EXPECT_NE(volume_->ControllerName, nullptr);
  file = Open(root_, "dir\\sub\\c.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(file), "charlie\n");
  file->Close(file);
  root_->Close(root_);
  UnloadAndExpectNoLeak();
}

TEST_F(HandleLifecycleTest, DetachedHandlesAnswerTheReasonUntilClosed) {
  MountVolume();
  EFI_FILE_PROTOCOL *dir = Open(root_, "dir");
  EFI_FILE_PROTOCOL *file = Open(root_, "dir\\b.txt");
  EFI_FILE_PROTOCOL *twice = Open(root_, "dir\\b.txt");
  ASSERT_NE(dir, nullptr);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(twice, nullptr);
  // The position is moved to 10 before the detach; afterwards GetPosition must not report it.
  EXPECT_EQ(file->SetPosition(file, 10), EFI_SUCCESS);
  std::vector<EFI_FILE_PROTOCOL *> handles = {root_, dir, file, twice};

  // Invalidating with four handles open moves them off OpenHandles and counts them as detached;
  // each loses its node and keeps the reason as its status.
  EXPECT_EQ(ExtInvalidateVolume(volume_, EFI_MEDIA_CHANGED), EFI_SUCCESS);
  EXPECT_EQ(volume_->OpenHandles.Count, 0u);
  EXPECT_EQ(volume_->DetachedHandles, 4u);
  disk_->ClearReads();

  // Every member answers the reason without reading the disk and leaves its outputs alone, such as
  // the 77 position and the 0x1 sentinel.
  for (EFI_FILE_PROTOCOL *handle : handles) {
    EXPECT_EQ(Record(handle)->Node, nullptr);
    EXPECT_EQ(Record(handle)->HandleStatus, EFI_MEDIA_CHANGED);
    UINT64 position = 77;
    EXPECT_EQ(StatusName(handle->GetPosition(handle, &position)), StatusName(EFI_MEDIA_CHANGED));
    EXPECT_EQ(position, 77u);
    EXPECT_EQ(StatusName(handle->SetPosition(handle, 0)), StatusName(EFI_MEDIA_CHANGED));
    EFI_FILE_PROTOCOL *opened = (EFI_FILE_PROTOCOL *)0x1;
    EXPECT_EQ(StatusName(TryOpen(handle, u"a.txt", &opened)), StatusName(EFI_MEDIA_CHANGED));
    EXPECT_EQ(opened, (EFI_FILE_PROTOCOL *)0x1);
    UINT8 buffer[512];
    UINTN size = sizeof(buffer);
    EXPECT_EQ(StatusName(handle->Read(handle, &size, buffer)), StatusName(EFI_MEDIA_CHANGED));
    size = sizeof(buffer);
    EXPECT_EQ(StatusName(handle->GetInfo(handle, &gEfiFileInfoGuid, &size, buffer)),
              StatusName(EFI_MEDIA_CHANGED));
    size = 4;
    EXPECT_EQ(StatusName(handle->Write(handle, &size, buffer)), StatusName(EFI_MEDIA_CHANGED));
    EXPECT_EQ(StatusName(handle->Flush(handle)), StatusName(EFI_MEDIA_CHANGED));
  }
  EXPECT_EQ(disk_->ReadCount(), 0u);

  // Close and Delete each release one detached handle and lower the count by one; Delete still
  // warns.
  EXPECT_EQ(dir->Close(dir), EFI_SUCCESS);
  EXPECT_EQ(StatusName(twice->Delete(twice)), StatusName(EFI_WARN_DELETE_FAILURE));
  EXPECT_EQ(volume_->DetachedHandles, 2u);
  EXPECT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(root_->Close(root_), EFI_SUCCESS);
  EXPECT_EQ(volume_->DetachedHandles, 0u);
  UnloadAndExpectNoLeak();
}

// ---- Memory after Stop -------------------------------------------------------------------

TEST_F(HandleLifecycleTest, HandleOpenAtStopAnswersNoMediaAndItsCloseFreesTheVolume) {
  // The baseline is taken before mounting, so the end check covers everything the volume
  // allocated.
  size_t baseline = host::LiveAllocations();
  MountVolume();
  EFI_FILE_PROTOCOL *file = Open(root_, "dir\\b.txt");
  ASSERT_NE(file, nullptr);
  EXT_VOLUME *volume = volume_;

  // Stopping with handles still open removes the file-system protocol but keeps the volume's
  // memory for those handles.
  ASSERT_EQ(StatusName(Disconnect()), StatusName(EFI_SUCCESS));
  EXPECT_FALSE(host::HasProtocol(disk_->Handle(), gEfiSimpleFileSystemProtocolGuid));
  EXPECT_TRUE(host::IsLiveBlock(volume));
  disk_->ClearReads();

  // The remaining handles now answer EFI_NO_MEDIA without any disk reads.
  UINT64 position = 5;
  EXPECT_EQ(StatusName(file->GetPosition(file, &position)), StatusName(EFI_NO_MEDIA));
  EXPECT_EQ(StatusName(file->SetPosition(file, 3)), StatusName(EFI_NO_MEDIA));
  EFI_FILE_PROTOCOL *opened = nullptr;
  EXPECT_EQ(StatusName(TryOpen(root_, u"a.txt", &opened)), StatusName(EFI_NO_MEDIA));
  UINT8 buffer[256];
  UINTN size = sizeof(buffer);
  EXPECT_EQ(StatusName(file->Read(file, &size, buffer)), StatusName(EFI_NO_MEDIA));
  size = sizeof(buffer);
  EXPECT_EQ(StatusName(file->GetInfo(file, &gEfiFileInfoGuid, &size, buffer)),
            StatusName(EFI_NO_MEDIA));
  EXPECT_EQ(disk_->ReadCount(), 0u);

  // The volume lives until its last handle closes: the file's close keeps it, and root_'s close
  // frees it and brings allocations back to the baseline.
  EXPECT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_TRUE(host::IsLiveBlock(volume));
  EXPECT_EQ(root_->Close(root_), EFI_SUCCESS);
  EXPECT_FALSE(host::IsLiveBlock(volume));
  EXPECT_EQ(host::LiveAllocations(), baseline);
  UnloadAndExpectNoLeak();
}

struct CycleCase {
  const char *name;
  // Whether a file is also opened and read and the root listed in each cycle.
  bool openFile;
  // Close the handles after Disconnect rather than before it.
  bool closeAfterStop;
  bool closeAfterReconnect;  // only with closeAfterStop
};
void PrintTo(const CycleCase &c, std::ostream *os) { *os << c.name; }

class StopCycleTest : public HandleLifecycleTest,
                      public ::testing::WithParamInterface<CycleCase> {};

TEST_P(StopCycleTest, RepeatedStartOpenStopLeavesThePoolAsItWas) {
  const CycleCase &c = GetParam();
  // The disk is added without a mount because each cycle connects the driver itself; the baseline
  // is taken once the disk exists.
  disk_ = AddDisk(*volumeImage_);
  size_t baseline = host::LiveAllocations();
  std::vector<EFI_FILE_PROTOCOL *> leftOpen;
  for (int cycle = 0; cycle < 3; cycle++) {
    ASSERT_EQ(StatusName(Connect()), StatusName(EFI_SUCCESS));
    // The kept handles belong to the volume stopped in the previous cycle, and they are closed
    // after the new start.
    if (c.closeAfterReconnect) {
      for (EFI_FILE_PROTOCOL *handle : leftOpen) {
        EXPECT_EQ(handle->Close(handle), EFI_SUCCESS);
      }
      leftOpen.clear();
    }
    EFI_FILE_PROTOCOL *root = OpenRoot(disk_);
    ASSERT_NE(root, nullptr);
    std::vector<EFI_FILE_PROTOCOL *> handles = {root};
    if (c.openFile) {
      EFI_FILE_PROTOCOL *file = Open(root, "dir\\b.txt");
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(ReadAll(file, 1000).size(), 5000u);
      handles.push_back(file);
      List(root);
    }
    if (!c.closeAfterStop) {
      for (EFI_FILE_PROTOCOL *handle : handles) {
        handle->Close(handle);
      }
      handles.clear();
    }
    ASSERT_EQ(StatusName(Disconnect()), StatusName(EFI_SUCCESS));
    // These handles stay open into the next cycle, so the per-cycle baseline check is skipped.
    if (c.closeAfterReconnect) {
      leftOpen = handles;
      continue;
    }
    for (EFI_FILE_PROTOCOL *handle : handles) {
      EXPECT_EQ(handle->Close(handle), EFI_SUCCESS);
    }
    EXPECT_EQ(host::LiveAllocations(), baseline) << "cycle " << cycle;
  }
  // The handles left from the last cycle are closed after the loop, and allocations must then
  // match the baseline.
  for (EFI_FILE_PROTOCOL *handle : leftOpen) {
    EXPECT_EQ(handle->Close(handle), EFI_SUCCESS);
  }
  EXPECT_EQ(host::LiveAllocations(), baseline);
  UnloadAndExpectNoLeak();
}

INSTANTIATE_TEST_SUITE_P(
    Stop, StopCycleTest,
    ::testing::Values(CycleCase{"ClosedBeforeStop", true, false, false},
                      CycleCase{"RootClosedAfterStop", false, true, false},
                      CycleCase{"RootAndFileClosedAfterStop", true, true, false},
                      CycleCase{"ClosedAfterTheNextStart", true, true, true}),
    [](const ::testing::TestParamInfo<CycleCase> &info) { return info.param.name; });

struct MediaChangeCase {
  const char *name;
  // True makes a directory load on sub notice the change; false makes a file read do it.
  bool viaDirectoryLoad;  // else through a file read
  bool closeAfterStop;
};
void PrintTo(const MediaChangeCase &c, std::ostream *os) { *os << c.name; }

class MediaChangeMemoryTest : public HandleLifecycleTest,
                              public ::testing::WithParamInterface<MediaChangeCase> {};

TEST_P(MediaChangeMemoryTest, HandlesDetachedByAMediaChangeGiveTheirMemoryBack) {
  const MediaChangeCase &c = GetParam();
  size_t baseline = host::LiveAllocations();
  MountVolume();
  EFI_FILE_PROTOCOL *file = Open(root_, "dir\\b.txt");
  EFI_FILE_PROTOCOL *sub = Open(root_, "dir\\sub");
  ASSERT_NE(file, nullptr);
  ASSERT_NE(sub, nullptr);
  EXT_VOLUME *volume = volume_;

  // The disk gets a new medium with the same image, and the next read through the trigger notices
  // the change.
  disk_->ExchangeMedium(*volumeImage_);
  EFI_FILE_PROTOCOL *trigger = c.viaDirectoryLoad ? sub : file;
  UINT8 buffer[512];
  UINTN size = sizeof(buffer);
  trigger->Read(trigger, &size, buffer);
  // All three handles are detached, root_ included, although root_ did not read.
  std::vector<EFI_FILE_PROTOCOL *> detached = {root_, file, sub};
  for (EFI_FILE_PROTOCOL *handle : detached) {
    UINT64 position = 0;
    EXPECT_EQ(StatusName(handle->GetPosition(handle, &position)), StatusName(EFI_MEDIA_CHANGED));
  }
  // A directory load's own reader is gone with the load.
  EXPECT_EQ(volume->DetachedHandles, 3u);

  // The new medium opens as usual next to the detached handles.
  EFI_FILE_PROTOCOL *newRoot = OpenRoot(disk_);
  ASSERT_NE(newRoot, nullptr);
  EFI_FILE_PROTOCOL *newFile = Open(newRoot, "dir\\b.txt");
  ASSERT_NE(newFile, nullptr);
  EXPECT_EQ(ReadAll(newFile).size(), 5000u);
  newFile->Close(newFile);

  if (!c.closeAfterStop) {
    for (EFI_FILE_PROTOCOL *handle : detached) {
      EXPECT_EQ(handle->Close(handle), EFI_SUCCESS);
    }
    EXPECT_EQ(volume->DetachedHandles, 0u);
  }
  // Stopping also detaches newRoot, which then answers EFI_NO_MEDIA and still closes.
  ASSERT_EQ(StatusName(Disconnect()), StatusName(EFI_SUCCESS));
  UINT64 position = 0;
  EXPECT_EQ(newRoot->GetPosition(newRoot, &position), EFI_NO_MEDIA);
  EXPECT_EQ(newRoot->Close(newRoot), EFI_SUCCESS);
  // The old volume stays live until its last detached handle is closed.
  if (c.closeAfterStop) {
    for (EFI_FILE_PROTOCOL *handle : detached) {
      EXPECT_TRUE(host::IsLiveBlock(volume));
      EXPECT_EQ(handle->Close(handle), EFI_SUCCESS);
    }
  }
  // In both orders the volume is freed and allocations return to the baseline.
  EXPECT_FALSE(host::IsLiveBlock(volume));
  EXPECT_EQ(host::LiveAllocations(), baseline);
  UnloadAndExpectNoLeak();
}

INSTANTIATE_TEST_SUITE_P(
    Stop, MediaChangeMemoryTest,
    ::testing::Values(MediaChangeCase{"FileReadClosedBeforeStop", false, false},
                      MediaChangeCase{"FileReadClosedAfterStop", false, true},
                      MediaChangeCase{"DirectoryLoadClosedBeforeStop", true, false},
                      MediaChangeCase{"DirectoryLoadClosedAfterStop", true, true}),
    [](const ::testing::TestParamInfo<MediaChangeCase> &info) { return info.param.name; });

}  // namespace

namespace {

// A node's open count is 16 bits wide: at its top, a further handle is
// refused rather than wrapping the count to 0, where trimming would take the
// node for idle and free it under its handles.
TEST_F(DriverTest, OpenCountNeverWraps) {
  std::vector<UINT8> image = testimg::MakeImage({}, [](const std::string &root) {
    testimg::WriteFile(root + "/target", "t");
  });
  host::Disk *disk = Mount(image);
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  EFI_FILE_PROTOCOL *target = Open(root, "target");
  ASSERT_NE(target, nullptr);
  EXT_NODE *node = ((EXT_FILE_HANDLE *)target)->Node;
  EXT_NODE *rootNode = ((EXT_FILE_HANDLE *)root)->Node;

  // Setting the count to 0xFFFF puts it at the top of its 16 bits; a further open fails with
  // EFI_OUT_OF_RESOURCES, leaves more null and keeps the count.
  node->OpenCount = 0xFFFF;
  EFI_FILE_PROTOCOL *more = nullptr;
  EXPECT_EQ(StatusName(TryOpen(root, u"target", &more)), StatusName(EFI_OUT_OF_RESOURCES));
  EXPECT_EQ(more, nullptr);
  EXPECT_EQ(node->OpenCount, 0xFFFF);

  // OpenVolume on the root node follows the same rule, and the root's real count is put back
  // afterwards.
  UINT16 rootCount = rootNode->OpenCount;
  rootNode->OpenCount = 0xFFFF;
  // VolumeOf's result is used as the simple file system protocol whose OpenVolume is called.
  auto *fileSystem = (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)VolumeOf(disk);
  EXPECT_EQ(StatusName(fileSystem->OpenVolume(fileSystem, &more)),
            StatusName(EFI_OUT_OF_RESOURCES));
  rootNode->OpenCount = rootCount;

  // A count of 1 matches the single real handle, so the Close below brings it to 0.
  node->OpenCount = 1;
  target->Close(target);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

}  // namespace
