WITH per_order AS (
    SELECT l_orderkey, SUM(l_extendedprice * (1 - l_discount)) AS revenue
    FROM read_parquet('@DATA@/lineitem.parquet')
    GROUP BY l_orderkey)
SELECT COUNT(*) AS orders, SUM(revenue) AS revenue
FROM per_order
WHERE revenue > (SELECT AVG(revenue) FROM per_order)
