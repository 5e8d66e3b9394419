// Segment functions: memory-mapped file and System V forms.
#include "runtime/shmem.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "runtime/app_ipc.h"

namespace {

// Exercises the create, attach, detach and destroy functions for shared segments, once over a
// memory-mapped file and once over System V keys. Each fixture gives its test a name of its own, a
// file in a fresh temporary directory or a key built from the pid, and removes what is left under
// that name afterwards. The tests map one segment twice and pass a message across, then check that
// missing or undersized segments are refused with ERR_SHMGET and a null pointer.
class MmapSegmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/shmem_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        path = dir + "/quern_mmap_file";
    }
    // The file has to go first, since rmdir removes only an empty directory. Some tests leave no
    // file, so the result of unlink is ignored.
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    // Replaces the file with `size` zero bytes; 0 leaves an empty file. A failed ASSERT here
    // returns from this helper only, and the calling test runs on.
    void write_file(size_t size) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::string zeros(size, '\0');
        if (size) {
            ASSERT_EQ(size, fwrite(zeros.data(), 1, size, f));
        }
        fclose(f);
    }
    off_t file_length() {
        struct stat sb;
        return stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
    }
    std::string dir, path;
};

TEST_F(MmapSegmentTest, AttachRefusesMissingEmptyAndShortFiles) {
    struct Case {
        const char* what;
        long size;  // -1: no file
    };
    const Case cases[] = {{"missing", -1}, {"empty", 0}, {"shorter than the segment", 4096}};
    for (const Case& c : cases) {
        // Drops the file left by the previous case, so that each case starts from none.
        unlink(path.c_str());
        if (c.size >= 0) write_file(static_cast<size_t>(c.size));
        // A non-null start value shows that the failing call itself clears the pointer.
        void* p = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(ERR_SHMGET, attach_shmem_mmap(path.c_str(), &p)) << c.what;
        EXPECT_EQ(nullptr, p) << c.what;
        if (c.size < 0) {
            EXPECT_EQ(-1, file_length()) << "attach must never create the file";
        }
    }
}

// The client's side creates, the application's side attaches the same
// file: a message sent through one mapping arrives through the other.
TEST_F(MmapSegmentTest, CreatorAndAttacherShareTheChannels) {
    void* client = nullptr;
    ASSERT_EQ(0, create_shmem_mmap(path.c_str(), SHARED_SEGMENT_SIZE, &client));
    EXPECT_EQ(SHARED_SEGMENT_SIZE, file_length());
    APP_CLIENT_SHM client_shm;
    client_shm.segment = static_cast<SHARED_SEGMENT*>(client);
    client_shm.reset_msgs();

    void* app = nullptr;
    ASSERT_EQ(0, attach_shmem_mmap(path.c_str(), &app));
    // Distinct addresses prove there are two mappings, so the message below has to travel through
    // the shared file.
    ASSERT_NE(client, app);
    SHARED_SEGMENT* app_seg = static_cast<SHARED_SEGMENT*>(app);

    ASSERT_TRUE(client_shm.segment->control_request.send_msg("<quit/>"));
    char buf[MSG_CHANNEL_SIZE];
    ASSERT_TRUE(app_seg->control_request.get_msg(buf));
    EXPECT_STREQ("<quit/>", buf);
    // Taking the message on one side empties the channel for the other side too.
    EXPECT_FALSE(client_shm.segment->control_request.has_msg());

    EXPECT_EQ(0, detach_shmem_mmap(app, SHARED_SEGMENT_SIZE));
    EXPECT_EQ(0, detach_shmem_mmap(client, SHARED_SEGMENT_SIZE));
    EXPECT_EQ(0, destroy_shmem_mmap(0));
    EXPECT_EQ(SHARED_SEGMENT_SIZE, file_length()) << "destroy leaves the file";
}

TEST_F(MmapSegmentTest, CreateKeepsALongerFileAndRefusesSizeZero) {
    write_file(3 * SHARED_SEGMENT_SIZE);
    void* p = nullptr;
    ASSERT_EQ(0, create_shmem_mmap(path.c_str(), SHARED_SEGMENT_SIZE, &p));
    EXPECT_EQ(3 * SHARED_SEGMENT_SIZE, file_length());
    // The length is that of the mapping, not of the file, which is three times as long.
    detach_shmem_mmap(p, SHARED_SEGMENT_SIZE);

    p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(ERR_SHMGET, create_shmem_mmap(path.c_str(), 0, &p));
    EXPECT_EQ(nullptr, p);
}

TEST_F(MmapSegmentTest, CreateInMissingDirectoryFails) {
    void* p = reinterpret_cast<void*>(0x1);
    std::string bad = dir + "/no/such/dir/file";
    EXPECT_EQ(ERR_SHMGET, create_shmem_mmap(bad.c_str(), SHARED_SEGMENT_SIZE, &p));
    EXPECT_EQ(nullptr, p);
}

// System V segments. The key is derived from the pid so that parallel test
// runs do not meet; every test removes what it made.
class SysvSegmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The low 24 bits of the pid fill the lower part of the key: pid 0x1234 gives 0x51001234.
        key = static_cast<int>(0x51000000 | (getpid() & 0xffffff));
        destroy_shmem(key);
        // Probes with a private segment, which leaves `key` untouched, and removes it at once.
        // After a skip, TearDown still runs.
        int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
        if (id < 0) GTEST_SKIP() << "System V shared memory is not available here";
        shmctl(id, IPC_RMID, nullptr);
    }
    void TearDown() override { destroy_shmem(key); }
    int key = 0;
};

TEST_F(SysvSegmentTest, CreateAttachDestroy) {
    void* owner = nullptr;
    ASSERT_EQ(0, create_shmem(key, SHARED_SEGMENT_SIZE, 0, &owner));
    ASSERT_NE(nullptr, owner);
    memset(owner, 0, SHARED_SEGMENT_SIZE);

    void* app = nullptr;
    ASSERT_EQ(0, attach_shmem(key, &app));
    static_cast<SHARED_SEGMENT*>(owner)->heartbeat.send_msg("<heartbeat/>");
    char buf[MSG_CHANNEL_SIZE];
    ASSERT_TRUE(static_cast<SHARED_SEGMENT*>(app)->heartbeat.get_msg(buf));
    EXPECT_STREQ("<heartbeat/>", buf);

    EXPECT_EQ(0, print_shmem_info(key));
    EXPECT_EQ(0, detach_shmem(app));
    // Both sides detach before the destroy, because a System V segment lives on until its last
    // detach.
    EXPECT_EQ(0, detach_shmem(owner));
    EXPECT_EQ(0, destroy_shmem(key));
    EXPECT_EQ(ERR_SHMGET, print_shmem_info(key));
}

TEST_F(SysvSegmentTest, MissingOrShortSegmentIsRefused) {
    EXPECT_EQ(0, destroy_shmem(key)) << "no segment: nothing to destroy";
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(ERR_SHMGET, attach_shmem(key, &p));
    EXPECT_EQ(nullptr, p);

    void* small = nullptr;
    ASSERT_EQ(0, create_shmem(key, 1024, 0, &small));
    // Detaching leaves the 1024-byte segment in place, so the next attach meets a short segment,
    // not a missing one.
    detach_shmem(small);
    p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(ERR_SHMGET, attach_shmem(key, &p));
    EXPECT_EQ(nullptr, p);
}

}  // namespace
