// How much memory a picture may take on this machine, whatever holds it.
#pragma once

// Half of the memory this machine has available (MemAvailable), and half of the memory limit
// of the control groups the process runs in where that is lower (v2 memory.max, v1
// memory.limit_in_bytes, each group and its parents; PAVIX_MEMORY_LIMIT_FILE names one limit
// file to read instead; PAVIX_SYSTEM_ROOT, a folder that stands for / in the /proc and /sys
// paths read); 0 when neither can be told.
unsigned long long machineMemoryAllowance();
