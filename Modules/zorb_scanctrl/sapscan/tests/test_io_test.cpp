// The test I/O plug-ins themselves: what the scans rely on them to do.
#include <gtest/gtest.h>
#include <stdio.h>

#include "scratch_dir.h"
#include "test_io.h"

namespace {

using sapscan_test::FaultIo;
using sapscan_test::FileIo;
using sapscan_test::MemoryIo;

// Seeks to the start, then appends reads of ask bytes until a read fails or returns nothing, so
// the string ends at the first failure; ask must not exceed 64, the size of buf.
std::string ReadAll(VSIOPlugIn* io, uint32_t ask) {
  int32_t pos = -1;
  EXPECT_EQ(io->cf_Seek(io->context, 0, &pos, SEEK_SET), 0);
  std::string out;
  char buf[64];
  uint32_t got = 0;
  while (io->cf_Read(io->context, buf, ask, &got) == 0 && got > 0) out.append(buf, got);
  return out;
}

TEST(TestIo, MemoryAndFileReadTheSameBytes) {
  ScratchDir dir("sapscan_io");
  const std::string path = dir.file("f.bin");
  const char text[] = "hello\0world, a file under scan";
  // sizeof counts the literal's closing NUL, so minus one drops only that one and keeps the
  // embedded NUL.
  const std::string bytes(text, sizeof(text) - 1);
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  MemoryIo memory(bytes);
  FileIo file(path);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(ReadAll(memory.plugin(), 7), bytes);
  EXPECT_EQ(ReadAll(file.plugin(), 7), bytes);
  int32_t size = 0;
  EXPECT_EQ(file.plugin()->cf_GetSize(file.plugin()->context, &size), 0);
  EXPECT_EQ(size_t(size), bytes.size());
  EXPECT_FALSE(FileIo(dir.file("missing")).ok());
}

TEST(TestIo, FaultsAndCounts) {
  MemoryIo memory(std::string(100, 'a'));
  // Each read returns at most 3 bytes, and reading fails once 10 bytes are done; the one seek
  // counted is ReadAll's.
  FaultIo chunked(memory.plugin(), {.chunk = 3, .fail_read_at = 10});
  EXPECT_EQ(ReadAll(chunked.plugin(), 64).size(), 10u);  // 3+3+3+1, then the failure
  // Four reads that returned 3, 3, 3 and 1 bytes, plus the fifth, failing one.
  EXPECT_EQ(chunked.counts().reads, 5u);
  EXPECT_EQ(chunked.counts().seeks, 1u);
  EXPECT_EQ(chunked.counts().highest, 10u);

  FaultIo skewed(memory.plugin(), {.seek_skew = 4});
  int32_t pos = -1;
  EXPECT_EQ(skewed.plugin()->cf_Seek(skewed.plugin()->context, 0, &pos, SEEK_SET), 0);
  EXPECT_EQ(pos, 4);

  // over_report_at 0 makes the first read report one byte more than asked: 9 for 8.
  FaultIo over(memory.plugin(), {.over_report_at = 0});
  char buf[8];
  uint32_t got = 0;
  over.plugin()->cf_Seek(over.plugin()->context, 0, &pos, SEEK_SET);
  EXPECT_EQ(over.plugin()->cf_Read(over.plugin()->context, buf, 8, &got), 0);
  EXPECT_EQ(got, 9u);
}

TEST(TestIo, SizePastTwoGibWrapsOnlyInTheThirtyTwoBitSlot) {
  MemoryIo memory("x");
  FaultIo big(memory.plugin(), {.reported_size = (int64_t(1) << 31) + 5});
  int32_t small = 0;
  uint64_t full = 0;
  EXPECT_EQ(big.plugin()->cf_GetSize(big.plugin()->context, &small), 0);
  EXPECT_EQ(big.plugin()->GetSizeEx(big.plugin()->context, &full), 0);
  // 2^31 + 5 does not fit in int32_t, so the 32-bit slot holds the bit pattern 0x80000005, a
  // negative value, while GetSizeEx gives the whole size.
  EXPECT_EQ(small, int32_t(0x80000005u));
  EXPECT_LT(small, 0);
  EXPECT_EQ(full, (uint64_t(1) << 31) + 5);
}

}  // namespace
