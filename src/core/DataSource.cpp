// Data sources: the sources over rows at hand and over a callback, the
// runs of a setting on a source, and the system's read-ahead of a
// mapping's pages. The training itself is the solver's (WYRLSolver.cpp).
#include "DataSource.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "Runs.h"

#ifdef _WIN32
#include "Platform.h"
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace wyrl {

DataSource RowsSource(const float* rows, const float* labels, const float* weights,
                      int numPoints, int dim, bool mapped) {
  DataSource source;
  source.kind = mapped ? SourceKind::Mapped : SourceKind::Memory;
  source.numPoints = numPoints;
  source.dim = dim;
  source.weighted = weights != nullptr;
  source.rows = rows;
  source.labels = labels;
  source.weights = weights;
  return source;
}

DataSource FetchedSource(RowFetch fetch, int numPoints, int dim, bool weighted) {
  DataSource source;
  source.kind = SourceKind::Remote;
  source.numPoints = numPoints;
  source.dim = dim;
  source.weighted = weighted;
  source.fetch = std::move(fetch);
  return source;
}

std::vector<Model> TrainSourceRuns(const DataSource& source, const Settings& settings,
                                   unsigned seed, const ThreadPolicy& threads,
                                   Cancellation* cancel) {
  std::vector<Model> models;
  for (RandomStream& stream : RunStreams(settings, source.numPoints, source.dim, seed)) {
    Model model = InitModel(settings, source.dim, stream);
    WYRLTrainFrom(source, settings, model.W.data(), model.ThetaPrime.data(), model.Theta.data(),
                  stream, threads, cancel);
    models.push_back(std::move(model));
  }
  return models;
}

size_t PageBytes() {
#ifdef _WIN32
  return 4096;
#else
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
#endif
}

#ifndef _WIN32
namespace {

// The advice for the pages of [address, address + bytes). Advice only: a
// failure leaves the pages to be read as they are when touched.
void AdvisePages(const void* address, size_t bytes, int advice) {
  const uintptr_t page = PageBytes();
  const uintptr_t first = reinterpret_cast<uintptr_t>(address) / page * page;
  const uintptr_t end = reinterpret_cast<uintptr_t>(address) + bytes;
  (void)madvise(reinterpret_cast<void*>(first), end - first, advice);
}

}  // namespace
#endif

void WillNeedPages(const void* address, size_t bytes) {
#ifdef _WIN32
  PrefetchPages(address, bytes);
#else
  AdvisePages(address, bytes, MADV_WILLNEED);
#endif
}

void RandomPages(const void* address, size_t bytes) {
#ifdef _WIN32
  (void)address, (void)bytes;
#else
  AdvisePages(address, bytes, MADV_RANDOM);
#endif
}

bool ResidentPages(const void* address, size_t bytes, std::vector<unsigned char>& resident) {
#ifdef _WIN32
  (void)address, (void)bytes, (void)resident;
  return false;
#else
  const size_t page = PageBytes();
  resident.resize((bytes + page - 1) / page);
  if (mincore(const_cast<void*>(address), bytes, resident.data()) != 0) return false;
  for (unsigned char& r : resident) r &= 1;
  return true;
#endif
}

}  // namespace wyrl
