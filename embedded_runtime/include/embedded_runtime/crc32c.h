// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78, as iSCSI, ext4 and
// SSE 4.2's crc32 instruction compute it): the checksum with which the test
// renderer checks that a frame arrived unchanged and play reports what
// arrived. A CRC of 32 bits shows every change confined to 32 consecutive
// bits, so every single changed byte at any position, which a general hash
// does not promise. The processor's crc32 instruction where it has one,
// three streams at a time so that it keeps up with memory; a table
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32C of `size` bytes (0 for none; "123456789" gives 0xE3069283).
uint32_t Crc32c(const void* data, size_t size);
// The CRC-32C of A followed by `data`, from `crc` the CRC-32C of A: a
// message checksummed in pieces.
uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t size);

// The CRC-32C of A followed by B from the CRC of each and B's length,
// without the bytes. Where B's length is always the same, its shift is made
// once (Crc32cShift) and applied with Crc32cCombineShifted.
uint32_t Crc32cCombine(uint32_t crcA, uint32_t crcB, uint64_t sizeB);
uint32_t Crc32cShift(uint64_t sizeB);
uint32_t Crc32cCombineShifted(uint32_t crcA, uint32_t crcB, uint32_t shiftB);

// Crc32cExtend by the table alone, as on a processor without the
// instruction: the same results, so tests compare the two.
uint32_t Crc32cExtendByTable(uint32_t crc, const void* data, size_t size);
