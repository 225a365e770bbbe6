<?php
// A peer of the FastCGI benchmark: the benchmark page of cookie-report from
// PHP-FPM. The body is the one bench/floor_page.h builds: UNO read on every
// request, the five cookies found by the same plain scan of the raw header
// (first pair of a name wins, names compared ignoring ASCII case, "+" and
// "%XX" decoded), values and the raw header escaped for HTML.
function esc($s) {
    return strtr($s, ['&' => '&amp;', '<' => '&lt;', '>' => '&gt;', '"' => '&quot;', "'" => '&#39;']);
}

function cookie($hdr, $name) {
    $p = 0;
    $n = strlen($hdr);
    while ($p < $n) {
        while ($p < $n && $hdr[$p] === ' ') ++$p;
        $eq = strpos($hdr, '=', $p);
        if ($eq === false) return '';
        $end = strpos($hdr, ';', $eq);
        if ($end === false) $end = $n;
        if (strcasecmp(substr($hdr, $p, $eq - $p), $name) === 0) {
            $v = substr($hdr, $eq + 1, $end - $eq - 1);
            $out = '';
            $m = strlen($v);
            for ($i = 0; $i < $m && strlen($out) < 256; ++$i) {
                if ($v[$i] === '+') {
                    $out .= ' ';
                } elseif ($v[$i] === '%' && $i + 2 < $m) {
                    $out .= chr((hexdec($v[$i + 1]) * 16 + hexdec($v[$i + 2])) & 255);
                    $i += 2;
                } else {
                    $out .= $v[$i];
                }
            }
            return esc($out);
        }
        $p = $end + 1;
    }
    return '';
}

header('Content-type: text/html');
header('SET-COOKIE: XFENDUR=vumo ;expires=sat, 23-10-2004 00:00:00 GMT');
$hdr = $_SERVER['HTTP_COOKIE'] ?? '';
$page = "\r\n<HTML><HEAD><TITLE>uso de cookies</TITLE>\r\n" . @file_get_contents(__DIR__ . '/UNO');
foreach ([['CONTADOR: ', 'CONTADOR'], ['VISITAS: ', 'VISTAS'], ['fendur: ', 'fendur'],
          ['SESION: ', 'ASPSESSIONID'], ['SESION: ', 'HPID']] as [$label, $name]) {
    $page .= $label . cookie($hdr, $name) . "<br>\r\n";
}
echo $page, '*', esc($hdr), "*<br>\r\n</BODY></HTML>\r\n";
