/*
 * Looks the state up by its type on the application handle, and ends the process when the handle
 * returns null.
 */
#include "src/app_state/app_state.h"

#include <cstdio>
#include <cstdlib>

namespace corvane::app_state {

std::shared_ptr<AppState> Get(const common::AppHandle& app) {
  std::shared_ptr<AppState> state = app.State<AppState>();
  if (!state) {
    std::fprintf(stderr, "the application state was read before set-up registered it\n");
    std::abort();
  }
  return state;
}

}  // namespace corvane::app_state
