"""The numbered camera's picture read back: every instant and number as drawn, and a picture a decoder
broke refused rather than read as an age."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rtsp_camera as camera  # noqa: E402

W, H, BLOCK = camera.NUMBERED_W, camera.NUMBERED_H, camera.BLOCK
COLS = W // BLOCK


def picture(made_ms, number):
    return bytearray(camera.numbered_frame(made_ms, number))


def paint_block(gray, index, level):
    r, c = divmod(index, COLS)
    for y in range(r * BLOCK, (r + 1) * BLOCK):
        gray[y * W + c * BLOCK : y * W + (c + 1) * BLOCK] = bytes([level]) * BLOCK


def read(gray):
    return camera.read_numbered_frame(bytes(gray), W, H, W)


class NumberedPictureTest(unittest.TestCase):
    def test_instants_and_numbers_read_back_as_drawn(self):
        for made_ms, number in [(0, 0), (1, 1), (0xFFFFFFFF, 0xFFFF), (2_653_728, 77), (123_456_789, 40_000)]:
            with self.subTest(made_ms=made_ms, number=number):
                self.assertEqual(read(picture(made_ms, number)), (made_ms, number))

    def test_a_picture_scaled_by_the_decoder_reads_back(self):
        # Every other pixel of every other line: the block centres of a picture at half size.
        full = picture(987_654, 321)
        half = bytes(full[y * W + x] for y in range(0, H, 2) for x in range(0, W, 2))
        self.assertEqual(camera.read_numbered_frame(half, W // 2, H // 2, W // 2), (987_654, 321))

    def test_any_one_block_read_wrong_is_refused(self):
        for index in range(camera.NUMBERED_BITS):
            gray = picture(2_653_728, 77)
            r, c = divmod(index, COLS)
            flipped = 0 if gray[(r * BLOCK + BLOCK // 2) * W + c * BLOCK + BLOCK // 2] else 255
            paint_block(gray, index, flipped)
            with self.subTest(block=index):
                self.assertIsNone(read(gray))

    def test_a_picture_half_of_one_instant_and_half_of_another_is_refused(self):
        # Every row of the two differs.
        older, newer = picture(0x12345678, 10), picture(0x9ABCDEF0, 11)
        for row in range(1, camera.NUMBERED_BITS // COLS):
            cut = row * BLOCK * W
            with self.subTest(rows_of_the_newer=row):
                self.assertIsNone(read(newer[:cut] + older[cut:]))

    def test_a_grey_block_of_a_broken_picture_is_refused(self):
        gray = picture(5_000, 5)
        paint_block(gray, 3, 128)
        self.assertIsNone(read(gray))


if __name__ == "__main__":
    unittest.main()
