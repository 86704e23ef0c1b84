// Commands around the visual index of image retrieval: training an index on
// a database's descriptors, retrieving the most similar database images for
// query images, and matching the image pairs that retrieval proposes. Each
// handler takes the command's own argument vector (element 0 the program
// path) and returns 0, or 1 when the work could not be done.
#pragma once

namespace sfmkit {

int RunVocabTreeBuilder(int argc, char** argv);
int RunVocabTreeRetriever(int argc, char** argv);
int RunVocabTreeMatcher(int argc, char** argv);

}  // namespace sfmkit
