/* Peer of bench/wncry-search: the least a search of the drives for the ransomware's files
 * must do under Win32. Walks c:\ to z:\ once each with FindFirstFileW (folders that are
 * reparse points are not entered, paths that do not fit MAX_PATH are passed over), reads
 * the header of every ".wncry" file with one open, one read of a page and one close, and
 * counts the ".wncryt" files it meets on the way.
 *
 *   wncry_search_peer        prints encrypted=, copies_seen=, plain_sum=, seconds= and
 *                            cpu_seconds= (its own processor time, user and kernel)
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

static unsigned long g_encrypted;
static unsigned long g_copies;
static unsigned long long g_plainSum;

static void ReadHeader(const wchar_t* path) {
    unsigned char head[4096];
    DWORD got = 0;
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) return;
    if (ReadFile(h, head, sizeof head, &got, NULL) && got >= 24) {
        unsigned long length = head[8] | head[9] << 8 | head[10] << 16 | (unsigned long)head[11] << 24;
        if (length != 0 && 24 + (unsigned long long)length <= got) {
            unsigned long long plain = 0;
            for (int i = 7; i >= 0; --i) plain = plain << 8 | head[16 + length + i];
            g_plainSum += plain;
            ++g_encrypted;
        }
    }
    CloseHandle(h);
}

/* folder holds n characters and room for MAX_PATH; it ends with a backslash. */
static void Walk(wchar_t* folder, size_t n) {
    WIN32_FIND_DATAW entry;
    HANDLE find;
    if (n + 1 >= MAX_PATH) return;
    folder[n] = L'*';
    folder[n + 1] = 0;
    find = FindFirstFileW(folder, &entry);
    folder[n] = 0;
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const wchar_t* name = entry.cFileName;
        size_t len = wcslen(name);
        int isFolder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const wchar_t* dot;
        if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0))) continue;
        if (isFolder && (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        if (n + len + 1 >= MAX_PATH) continue;
        if (isFolder) {
            memcpy(folder + n, name, len * sizeof(wchar_t));
            folder[n + len] = L'\\';
            folder[n + len + 1] = 0;
            Walk(folder, n + len + 1);
            folder[n] = 0;
            continue;
        }
        dot = wcsrchr(name, L'.');
        if (!dot) continue;
        if (_wcsicmp(dot, L".wncry") == 0) {
            memcpy(folder + n, name, (len + 1) * sizeof(wchar_t));
            ReadHeader(folder);
            folder[n] = 0;
        } else if (_wcsicmp(dot, L".wncryt") == 0) {
            ++g_copies;
        }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
}

static double ProcessorSeconds(void) {
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
    return ((double)(((unsigned long long)kernel.dwHighDateTime << 32) | kernel.dwLowDateTime) +
            (double)(((unsigned long long)user.dwHighDateTime << 32) | user.dwLowDateTime)) / 1e7;
}

int main(void) {
    LARGE_INTEGER frequency, start, end;
    wchar_t letter;
    double cpu0 = ProcessorSeconds();
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    for (letter = L'c'; letter <= L'z'; ++letter) {
        wchar_t folder[MAX_PATH] = {letter, L':', L'\\', 0};
        Walk(folder, 3);
    }
    QueryPerformanceCounter(&end);
    printf("encrypted=%lu\ncopies_seen=%lu\nplain_sum=%llu\nseconds=%.4f\ncpu_seconds=%.4f\n",
           g_encrypted, g_copies, g_plainSum,
           (double)(end.QuadPart - start.QuadPart) / frequency.QuadPart, ProcessorSeconds() - cpu0);
    return 0;
}
