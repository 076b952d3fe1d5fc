"""One plain HTTP GET, printing the JSON body: fetch.py URL TIMEOUT [PROXY]"""

import sys
import urllib.request

url, timeout = sys.argv[1], float(sys.argv[2])
handlers = [urllib.request.ProxyHandler({"http": sys.argv[3]} if len(sys.argv) > 3 else {})]
with urllib.request.build_opener(*handlers).open(url, timeout=timeout) as r:
    sys.stdout.write(r.read().decode())
