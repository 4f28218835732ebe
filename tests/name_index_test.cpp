// Open in large directories, where a name index finds the entries: the same
// entry wins as in a search in directory order, also among names that differ
// only in case, while lookups move between directories and after their
// entries were dropped.
#include <algorithm>

#include "driver_fixture.h"
#include "ext_image.h"

namespace {

class NameIndexTest : public DriverTest {
 protected:
  // The bytes of the file a path opens, or its status in angle brackets.
  std::string Contents(EFI_FILE_PROTOCOL *from, const std::string &path) {
    EFI_FILE_PROTOCOL *file = nullptr;
    EFI_STATUS status = TryOpen(from, Wide(path), &file);
    if (status != EFI_SUCCESS) {
      return "<" + StatusName(status) + ">";
    }
    std::string bytes = ReadAll(file, 4096);
    file->Close(file);
    return bytes;
  }
};

TEST_F(NameIndexTest, LargeDirectoriesOpenWhatADirectorySearchFinds) {
  testimg::ImageSpec layout;
  layout.blockSize = 1024;
  std::string imagePath = testimg::MakeImageFile(layout, [](const std::string &root) {
    for (const char *dir : {"one", "two"}) {
      for (int i = 0; i < 150; i++) {
        testimg::WriteFile(root + "/" + dir + "/file" + std::to_string(i),
                           std::string(dir) + std::to_string(i));
      }
      // Names that differ only in the case of a to z.
      for (const char *twin : {"Twin", "TWIN", "twin"}) {
        testimg::WriteFile(root + "/" + dir + "/" + twin, std::string(dir) + twin);
      }
    }
  });
  host::Disk *disk = Mount(testimg::ReadWholeFile(imagePath));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);

  for (const char *dir : {"one", "two"}) {
    EFI_FILE_PROTOCOL *directory = Open(root, dir);
    ASSERT_NE(directory, nullptr);
    std::vector<std::string> listed = List(directory);
    directory->Close(directory);
    // The first of the a-to-z twins in directory order is the one to open.
    std::string firstTwin;
    for (const std::string &name : listed) {
      if (name == "Twin" || name == "TWIN" || name == "twin") {
        firstTwin = name;
        break;
      }
    }
    ASSERT_FALSE(firstTwin.empty());
    for (int round = 0; round < 2; round++) {
      for (const char *path : {"TwIn", "tWIN", "twin"}) {
        EXPECT_EQ(Contents(root, std::string(dir) + "\\" + path),
                  std::string(dir) + firstTwin)
            << path;
      }
      EXPECT_EQ(Contents(root, std::string(dir) + "\\file149"),
                std::string(dir) + "149");
      EXPECT_EQ(Contents(root, std::string(dir) + "\\FILE7"),
                std::string(dir) + "7");
      EXPECT_EQ(Contents(root, std::string(dir) + "\\file150"),
                "<EFI_NOT_FOUND>");
      // Lookups that move to the other directory and back.
      const char *other = std::string(dir) == "one" ? "two" : "one";
      EXPECT_EQ(Contents(root, std::string(other) + "\\file3"),
                std::string(other) + "3");
    }
  }
  root->Close(root);
  UnloadAndExpectNoLeak();
}

}  // namespace
