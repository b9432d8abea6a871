/*
 * Holds the out-of-line default constructor of the search result record.
 */
#include "index/search_result.h"

namespace taskel_lorvane {

SearchResult::SearchResult() : recall_guarantee("pool_only") {}

}  // namespace taskel_lorvane
