// Commands over the images of a sparse model and over video files.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

namespace sfmkit {

// Deregisters the frames of the images listed by id and by name (one per
// line) and writes the model.
int RunImageDeleter(int argc, char** argv);
// Deregisters the frames with implausible cameras or too few observations
// and writes the model.
int RunImageFilterer(int argc, char** argv);

// Writes rectified stereo pairs (folders "<name1>-<name2>" with both images
// and "Q.txt") for the image-name pairs listed one pair a line.
int RunImageRectifier(int argc, char** argv);
// Writes undistorted images with a dense workspace ("SFMKIT"), a PMVS or a
// CMP-MVS layout into the output folder.
int RunImageUndistorter(int argc, char** argv);
// Undistorts the images of a camera list ("IMAGE_NAME MODEL_NAME WIDTH
// HEIGHT PARAMS..." a line) without a model.
int RunImageUndistorterStandalone(int argc, char** argv);

// Writes the frames of a video taken at a target rate as JPEG files, and
// "frame_offsets.txt" listing each written file with its frame index.
int RunVideoFrameExtractor(int argc, char** argv);

// "0000000042.jpg" for frame 42: at least 10 digits, zero-padded.
std::string VideoFrameName(int64_t frame_index);

// Centre weights of a w x h frame: a separable Gaussian with a standard
// deviation of 0.3 times the width (height) around the frame centre.
cv::Mat VideoFrameCenterWeights(int width, int height);

// Centre-weighted gradient energy: the sum over the pixels of the weight times
// the squared 3x3 Sobel gradient of the gray frame.
double VideoFrameSharpness(const cv::Mat& frame, const cv::Mat& weights);

}  // namespace sfmkit
