#!/usr/bin/env python3
# Writes the seed inputs of every fuzz target into the folders beside this
# script: small valid inputs, so that the fuzzer starts from the formats.
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    os.makedirs(os.path.join(here, target), exist_ok=True)
    if isinstance(data, str):
        data = data.encode('utf-8')
    with open(os.path.join(here, target, name), 'wb') as f:
        f.write(data)


def field(text, n):
    b = text.encode('gb18030')[:n - 1]
    return b + b'\0' * (n - len(b))


def i32(*values):
    return b''.join(struct.pack('<i', v) for v in values)


# XML host list
put('xml_reader', 'hostlist.xml',
    '<?xml version="1.0" encoding="GB2312"?>\n<hostlist>\n <item>\n  <cGuid>1234</cGuid>\n'
    '  <cHostName>pc-01</cHostName>\n  <cHostIp>192.168.1.2</cHostIp>\n </item>\n</hostlist>\n')
put('xml_reader', 'cdata_comment.xml',
    '<?xml version="1.0"?><!-- list --><hostlist a="1" b=\'2\'><item><cNiCheng><![CDATA[a<b]]>'
    '</cNiCheng></item><item/></hostlist>')
put('xml_reader', 'nested.xml', '<a><b><c x="y">v</c></b><b>w</b></a>')

# INI (first line: the section=key to look up)
put('ini_reader', 'config.ini', 'dll=savedir\n[dll]\nsavedir=/home/u/recv/\nport = 8683\n; c\n')
put('ini_reader', 'crlf.ini', 'Server=Port\r\n[server]\r\n port = "8686" \r\n[dll]\r\n#x\r\nautorecv=2\r\n')
put('ini_reader', 'empty_section.ini', 'new=key\n[]\n=v\n[new\nk=v=w\n')

# Presence messages
put('presence_reader', 'info.txt', 'G:ABCD1234\nN:pc-01\nT:123\nM:555\nE:WD-1\nV:2\nU:1\n\n')
put('presence_reader', 'counter.txt', 'S:1\nR:2\n\n')
put('presence_reader', 'sync.bin', i32(11227) + bytes([6, 1, 41, 3, 7, 0, 0, 0]))
put('presence_reader', 'alive.bin', b'_:1\0')

# Records: a host item image and a short change message
host = (struct.pack('<I', 0) + field('pc-01', 32) + field('123', 20) + field('456', 20) +
        field('ABCD1234', 17) + field('WD-1', 20) + field('192.168.1.2', 16) +
        field('192.168.1.2;10.0.0.2;', 100) + field('PC-01', 32) + field('WORKGROUP', 32))
put('record_decoders', 'host.bin', host + b'\0' * (676 - len(host)))
put('record_decoders', 'handshake.bin',
    i32(1) + field('', 73) + field('0123456789abcdef0123456789abcdef', 52) + i32(170, 3, 0) +
    field('ABCD1234', 35))
put('record_decoders', 'short.bin', field('x', 40))

# Receiving conversations: first byte = bytes read ahead / 8
handshake = (i32(1) + field('', 73) + field('0123456789abcdef0123456789abcdef', 52) +
             i32(170, 3, 0) + field('ABCD1234', 35))
desc = field('C:\\data\\a.txt', 256) + i32(0x20) + struct.pack('<QQQ', 1, 2, 3) + struct.pack('<II', 0, 5)
desc += b'\0' * (316 - len(desc))
info = desc + i32(1) + field('', 254) + b'\0'
info += b'\0' * (576 - len(info))
put('receive_commands', 'control.bin', b'\0' + i32(2) + handshake + i32(3) + info + i32(6))
put('receive_commands', 'text.bin', b'\x01' + i32(11222, 5) + b'hello')
put('receive_commands', 'probe.bin', b'\0' + i32(11212))
folder = i32(1) + field('C:\\data\\pics\\', 256) + field('pics\\', 284)
put('receive_commands', 'folder.bin', b'\0' + i32(9) + folder + i32(-3))
data_hs = (i32(2) + field('key', 73) + field('0123456789abcdef0123456789abcdef', 52) +
           i32(170, 4, 1) + field('ABCD1234', 35))
range_rec = struct.pack('<QQQii', 0, 5, 0, 1, 1)
put('receive_commands', 'data.bin', b'\0' + i32(2) + data_hs + i32(4) + info + i32(1) + desc + range_rec + b'hello')

# HTTP responses
put('http_response', 'length.txt', 'HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello')
put('http_response', 'chunked.txt',
    'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\n\r\n')
put('http_response', 'redirect.txt', 'HTTP/1.1 302 Found\r\nLocation: /other\r\nContent-Length: 0\r\n\r\n')
put('http_response', 'to_close.txt', 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n\xef\xbb\xbfbody')

# Link documents
put('link_document', 'one.json', '{"c":"show","u":"http://example.com/a","t":"A & B"}')
put('link_document', 'array.json', '[{"u":"https://x.org/","t":"<b>"},{"c":"hide","u":"http://y/","t":"y"}]')
put('link_document', 'plain.txt', 'just some text')
put('link_document', 'gb.txt', '欢迎'.encode('gb18030'))
