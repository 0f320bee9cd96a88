/*
 * Hands every caller one shared, stateless observer, built on first call.
 */
#include "local/search_observer.h"

namespace tarvimo {

LocalSearchObserver& NoLocalSearchObserver() {
  static LocalSearchObserver none;
  return none;
}

}  // namespace tarvimo
