// Counts calls to malloc, calloc and realloc in this process, so that a
// benchmark can show that the code it times allocates nothing.
#pragma once

long long allocations_so_far();
