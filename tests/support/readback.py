"""Reads back the library's escapes with Python, one case a line on standard
input: the kind (U for URLENCODE, J for JSONESCAPE), then the input and the
escape as 'x' and their bytes in hexadecimal. A URL escape must be exactly
urllib.parse.quote(input, safe=''), and unquote_to_bytes must give the input
again byte for byte; a JSON escape must be UTF-8 that json.loads, between
quotes, reads as input.decode('utf-8', 'replace'), with no raw control,
'<', '>', '&', U+2028 or U+2029 left in it. Prints a FAIL line per case
that breaks a rule, then 'checked N'."""
import json
import re
import sys
from urllib.parse import quote, unquote_to_bytes

LEFT_RAW = re.compile('[\x00-\x1f<>&\u2028\u2029]')


def url_fault(raw, out):
    try:
        text = out.decode('ascii')
    except UnicodeDecodeError:
        return 'not ASCII'
    if unquote_to_bytes(text) != raw:
        return 'unquote_to_bytes gives ' + unquote_to_bytes(text).hex()
    if text != quote(raw, safe=''):
        return 'quote gives ' + quote(raw, safe='')
    return None


def json_fault(raw, out):
    try:
        text = out.decode('utf-8')
    except UnicodeDecodeError:
        return 'not UTF-8'
    try:
        back = json.loads('"' + text + '"')
    except ValueError as e:
        return 'json.loads: ' + str(e)
    if back != raw.decode('utf-8', 'replace'):
        return 'json.loads gives ' + ascii(back)
    if LEFT_RAW.search(text):
        return 'left raw: ' + ascii(LEFT_RAW.search(text).group())
    return None


def main():
    checked = 0
    for line in sys.stdin:
        kind, raw, out = line.split()
        raw, out = bytes.fromhex(raw[1:]), bytes.fromhex(out[1:])
        fault = (url_fault if kind == 'U' else json_fault)(raw, out)
        if fault:
            print('FAIL', kind, raw.hex(), out.hex(), fault)
        checked += 1
    print('checked', checked)


main()
