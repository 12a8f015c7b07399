SELECT COUNT(*) AS pairs, SUM(a.l_quantity) AS early_qty, SUM(b.l_extendedprice) AS small_price
FROM read_parquet('@DATA@/lineitem.parquet') a
JOIN read_parquet('@DATA@/lineitem.parquet') b ON a.l_partkey = b.l_partkey AND a.l_suppkey = b.l_suppkey
WHERE a.l_shipdate BETWEEN DATE '1995-01-01' AND DATE '1995-02-28'
  AND b.l_quantity < 2
