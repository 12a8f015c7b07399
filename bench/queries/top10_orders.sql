SELECT l_orderkey, SUM(l_extendedprice) AS price
FROM read_parquet('@DATA@/lineitem.parquet')
GROUP BY l_orderkey
ORDER BY price DESC, l_orderkey
LIMIT 10
