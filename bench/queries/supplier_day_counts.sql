SELECT l_suppkey, l_shipdate, COUNT(*) AS lines, SUM(l_quantity) AS quantity
FROM read_parquet('@DATA@/lineitem.parquet')
GROUP BY l_suppkey, l_shipdate
ORDER BY lines DESC, l_suppkey, l_shipdate
LIMIT 10
