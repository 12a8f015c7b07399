SELECT l_suppkey, l_shipmode, COUNT(*) AS lines, SUM(l_quantity) AS quantity
FROM read_parquet('@DATA@/lineitem.parquet')
GROUP BY l_suppkey, l_shipmode
ORDER BY lines DESC, l_suppkey, l_shipmode
LIMIT 10
