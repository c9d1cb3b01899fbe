/* SPDX-License-Identifier: MIT */
/* A program built against an installed icvhost: converts U+AC00 U+0041 to
 * ISO-2022-KR through the installed module and prints the bytes in hex. */
#include <stdio.h>
#include <string.h>

#include <icvhost/icvhost.h>

int main(void)
{
    icvhost_error err;
    icvhost *h = icvhost_open("UCS-4LE", "ISO-2022-KR", 0, &err);
    if (h == NULL) {
        fprintf(stderr, "consumer: %s\n", err.message);
        return 1;
    }
    char in[] = {0x00, (char)0xAC, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00};
    char out[64];
    char *ip = in, *op = out;
    size_t il = sizeof in, ol = sizeof out;
    if (icvhost_convert(h, &ip, &il, &op, &ol) == (size_t)-1 || icvhost_flush(h, &op, &ol) == (size_t)-1) {
        perror("consumer: icvhost_convert");
        icvhost_close(h);
        return 1;
    }
    icvhost_close(h);
    for (const char *p = out; p < op; p++)
        printf("%02x", (unsigned char)*p);
    printf("\n");
    return 0;
}
